/*
 * Runs the qn_ path helpers on real temporary directories and checks what they leave on disk:
 * removal, directory creation, copying, usage counts, gzip replacement, and opens that refuse
 * links. Small local helpers build the scene and read it back through streams and plain system
 * calls, so results are judged apart from the helpers under test. Many tests plant links towards a
 * victim file or a second directory and then check that its content survived. Tests build their
 * own directories; the process-wide umask, which a few of them set for a scope, is the exception.
 */
#include "foundation/qn_path_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/qn_owners.h"
#include "scratch.h"

namespace {

using scratch::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. An open or write error passes silently here and shows only in a later
// check.
void write_file(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
    struct stat st{};
    // lstat looks at the entry itself, so a dangling link counts as existing and a removed link as
    // gone, whatever its target.
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    // stat follows links. If it fails, the zeroed struct yields mode 0, which cannot match the
    // nonzero modes the tests expect.
    stat(path.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
    // becomes 0640.
    return st.st_mode & 07777;
}

class Umask {
public:
    // umask() installs the new mask and returns the old one, so a single call both sets and saves.
    // The mask belongs to the whole process, hence the restore in the destructor.
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }

private:
    mode_t saved_;
};

// A tree with nested directories and links that lead out of it.
void plant_tree(const std::string& root, const std::string& outside) {
    mkdir(root.c_str(), 0775);
    mkdir((root + "/sub").c_str(), 0775);
    mkdir((root + "/sub/deeper").c_str(), 0775);
    write_file(root + "/a.json", "a");
    write_file(root + "/sub/deeper/b.json", "b");
    // Large on purpose: a usage count that followed a link would jump by 64 KiB, and a truncation
    // through a link would show in the size.
    write_file(outside + "/keep.txt", std::string(64 * 1024, 'k'));
    symlink(outside.c_str(), (root + "/sub/dir-link").c_str());
    symlink((outside + "/keep.txt").c_str(), (root + "/file-link").c_str());
}

TEST(Unlink, MissingFileAndTree) {
    TempDir tmp;
    // Removing something that is not there counts as success.
    EXPECT_TRUE(qn_unlink(tmp / "missing"));
    write_file(tmp / "f", "x");
    EXPECT_TRUE(qn_unlink(tmp / "f"));
    EXPECT_FALSE(exists(tmp / "f"));
    TempDir outside;
    plant_tree(tmp / "tree", outside.path());
    EXPECT_TRUE(qn_unlink(tmp / "tree"));
    EXPECT_FALSE(exists(tmp / "tree"));
}

TEST(Unlink, LinksInsideATreeAreRemovedNotFollowed) {
    TempDir tmp;
    TempDir outside;
    plant_tree(tmp / "tree", outside.path());
    EXPECT_TRUE(qn_unlink_dir(tmp / "tree"));
    EXPECT_FALSE(exists(tmp / "tree"));
    EXPECT_EQ(read_file(outside / "keep.txt").size(), 64U * 1024);
}

TEST(Unlink, LinkToADirectoryIsRemovedAsALink) {
    TempDir tmp;
    TempDir outside;
    write_file(outside / "keep.txt", "k");
    ASSERT_EQ(symlink(outside.path().c_str(), (tmp / "link").c_str()), 0);
    // The directory variant refuses a link even when it leads to a directory, whereas qn_unlink
    // below removes the link and leaves the target alone.
    EXPECT_FALSE(qn_unlink_dir(tmp / "link"));
    EXPECT_TRUE(exists(outside / "keep.txt"));
    EXPECT_TRUE(qn_unlink(tmp / "link"));
    EXPECT_FALSE(exists(tmp / "link"));
    EXPECT_TRUE(exists(outside / "keep.txt"));
}

TEST(Mkpath, CreatesMissingParentsWithMode0775) {
    TempDir tmp;
    // Must come before the directories are made: under a mask of 022, for instance, 0775 would
    // arrive as 0755 and the exact comparison would fail.
    Umask open_mask(0);
    EXPECT_TRUE(qn_mkpath(tmp.path()));
    EXPECT_TRUE(qn_mkpath(tmp / "a/b/c"));
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp / made), 0775U) << made;
    write_file(tmp / "file", "");
    EXPECT_FALSE(qn_mkpath(tmp / "file/x"));
}

TEST(CopyFile, ContentAndPermissions) {
    TempDir tmp;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{3000}}) {
        std::string content(size, '\0');
        // The period of 26 does not divide 1024, so a block repeated or misplaced at that offset
        // is noticed: byte 1024 is 'k' (1024 % 26 = 10), not 'a'.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        write_file(tmp / "src", content);
        chmod((tmp / "src").c_str(), 0640);
        EXPECT_TRUE(qn_copy_file(tmp / "src", tmp / "dst")) << size;
        EXPECT_EQ(read_file(tmp / "dst"), content) << size;
        // For size 0 this is also the proof that a destination was made, since read_file returns
        // "" for a missing file too.
        EXPECT_EQ(mode_of(tmp / "dst"), 0640U);
        unlink((tmp / "dst").c_str());
    }
    EXPECT_FALSE(qn_copy_file(tmp / "missing", tmp / "dst"));
    EXPECT_FALSE(exists(tmp / "dst"));
    // The file copy does not create parent directories, unlike qn_copy_dir, which is later given a
    // destination two missing levels deep.
    EXPECT_FALSE(qn_copy_file(tmp / "src", tmp / "no/such/dir/dst"));
}

TEST(CopyDir, FlatCopyThatSkipsLinks) {
    TempDir tmp;
    TempDir outside;
    plant_tree(tmp / "src", outside.path());
    // A missing source directory is a success that creates nothing, while a missing source file
    // fails in qn_copy_file.
    EXPECT_TRUE(qn_copy_dir(tmp / "missing", tmp / "never"));
    EXPECT_FALSE(exists(tmp / "never"));
    // The subdirectory goes through the file copy, which cannot read it.
    EXPECT_FALSE(qn_copy_dir(tmp / "src", tmp / "dst"));
    // One entry that fails makes the whole result false, but the plain files beside it are still
    // copied.
    EXPECT_EQ(read_file(tmp / "dst/a.json"), "a");
    EXPECT_FALSE(exists(tmp / "dst/file-link"));
    EXPECT_FALSE(exists(tmp / "dst/sub/deeper"));

    mkdir((tmp / "files").c_str(), 0750);
    write_file(tmp / "files/x", "x");
    write_file(tmp / "files/y", "y");
    EXPECT_TRUE(qn_copy_dir(tmp / "files", tmp / "copy/nested"));
    EXPECT_EQ(read_file(tmp / "copy/nested/x") + read_file(tmp / "copy/nested/y"), "xy");
}

TEST(DirUsage, CountsTheTreeButNotWhatLinksPointAt) {
    TempDir tmp;
    EXPECT_EQ(qn_calc_dir_usage(tmp / "missing"), UINT64_MAX);
    TempDir outside;
    plant_tree(tmp / "tree", outside.path());
    const uint64_t usage = qn_calc_dir_usage(tmp / "tree");
    EXPECT_GT(usage, 0U);
    // The tree itself stays far below the bound: three directories and two one-byte files at 4 KiB
    // each would be 20 KiB.
    EXPECT_LT(usage, 64U * 1024);  // the 64 KiB file outside is not counted
    write_file(tmp / "tree/sub/deeper/big", std::string(256 * 1024, 'b'));
    // File systems may allocate blocks only when data is written out, so a count based on
    // allocated blocks could otherwise miss the new file.
    sync();
    EXPECT_GE(qn_calc_dir_usage(tmp / "tree"), usage + 256U * 1024);
}

// Returns the wait status from system(), where 0 means the command ran and exited with 0. Callers
// put paths in single quotes, so a path must not contain one.
int shell(const std::string& command) { return system(command.c_str()); }

TEST(ZlibCompress, ReplacesTheFileByAValidGzip) {
    TempDir tmp;
    const varnik_test::UmaskOf daemon_umask(0);
    for (size_t size : {size_t{0}, size_t{20000}, size_t{300000}}) {
        const std::string path = tmp / ("data" + std::to_string(size));
        std::string content;
        // Repeats the ten digits as 0741852963, which gives predictable content that compresses
        // well.
        for (size_t i = 0; i < size; ++i) content += static_cast<char>('0' + (i * 7) % 10);
        write_file(path, content);
        ASSERT_TRUE(qn_zlib_compress(path)) << size;
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(mode_of(path + ".gz") & 07777, 0640U);
        EXPECT_EQ(shell("gzip -t '" + path + ".gz'"), 0) << size;
        EXPECT_EQ(shell("gzip -dc '" + path + ".gz' > '" + path + ".out'"), 0);
        EXPECT_EQ(read_file(path + ".out"), content) << size;
    }
}

TEST(ZlibCompress, FailureKeepsTheOriginal) {
    TempDir tmp;
    EXPECT_FALSE(qn_zlib_compress(tmp / "missing"));
    const std::string path = tmp / "data";
    write_file(path, "keep me");
    mkdir((path + ".gz").c_str(), 0775);  // the output cannot be created
    EXPECT_FALSE(qn_zlib_compress(path));
    // The original may disappear only once its compressed replacement exists; here the directory
    // at the .gz name prevents that.
    EXPECT_EQ(read_file(path), "keep me");
}

}  // namespace

namespace {

// ---- Directories other users may write: nothing follows a link ----

// What another user may leave where the agent expects a file of its own.
enum class Planted { Nothing, Regular, LinkToVictim, HardLinkToVictim, Fifo, Directory };

// The path must be free beforehand: the link, FIFO and directory calls fail on an existing name
// and their errors are ignored, so a leftover would quietly test the wrong case. The victim must
// exist for the hard link.
void plant(const std::string& path, Planted what, const std::string& victim) {
    switch (what) {
        case Planted::Nothing: break;
        case Planted::Regular: write_file(path, "old"); break;
        case Planted::LinkToVictim: symlink(victim.c_str(), path.c_str()); break;
        case Planted::HardLinkToVictim: link(victim.c_str(), path.c_str()); break;
        case Planted::Fifo: mkfifo(path.c_str(), 0666); break;
        case Planted::Directory: mkdir(path.c_str(), 0775); break;
    }
}

bool is_regular(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(OpenRegular, OnlyARegularFileReachedWithoutALink) {
    TempDir tmp;
    const std::string victim = tmp / "victim";
    write_file(victim, "secret");
    struct Case {
        Planted what;
        int error;  // 0: opened
    };
    // A plain read-only open succeeds on a directory, so EISDIR shows that the helper checks the
    // type of what it opened. ELOOP is the usual answer of an open with O_NOFOLLOW to a link.
    const Case cases[] = {{Planted::Regular, 0},       {Planted::LinkToVictim, ELOOP}, {Planted::Fifo, EINVAL},
                          {Planted::Directory, EISDIR}, {Planted::Nothing, ENOENT}};
    for (const Case& c : cases) {
        // Prints the enumerator's position on failure, for example 4 for Fifo.
        SCOPED_TRACE(static_cast<int>(c.what));
        const std::string path = tmp / "entry";
        plant(path, c.what, victim);
        // A FIFO without a reader would block an ordinary open for ever.
        const int fd = qn_open_regular(path.c_str(), O_RDONLY);
        // Saved at once, because the calls and checks that follow may change errno.
        const int error = errno;
        EXPECT_EQ(fd >= 0, c.error == 0);
        if (fd < 0) {
            EXPECT_EQ(error, c.error);
        } else {
            // A non-blocking open avoids the wait on a FIFO, but the flag must not remain on the
            // descriptor handed to the caller.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            close(fd);
        }
        // Truncation only after the check: a link's target keeps its content.
        const int w = qn_open_regular(path.c_str(), O_WRONLY | O_TRUNC);
        if (w >= 0) close(w);
        EXPECT_EQ(read_file(victim), "secret");
        qn_unlink(path);
    }
    write_file(tmp / "full", "content");
    const int fd = qn_open_regular((tmp / "full").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(tmp / "full"), "");
}

TEST(CopyFile, NeverWritesThroughWhatStandsAtTheDestination) {
    TempDir tmp;
    const std::string victim = tmp / "victim";
    // The hard link is the case that a refusal to follow links does not cover: it looks like an
    // ordinary regular file, and truncating it in place would wipe the victim. The copy has to put
    // a new file under the name instead.
    for (Planted what : {Planted::Nothing, Planted::Regular, Planted::LinkToVictim, Planted::HardLinkToVictim,
                         Planted::Fifo}) {
        SCOPED_TRACE(static_cast<int>(what));
        write_file(victim, "secret");
        write_file(tmp / "src", "new content");
        plant(tmp / "dst", what, victim);
        EXPECT_TRUE(qn_copy_file(tmp / "src", tmp / "dst"));
        EXPECT_TRUE(is_regular(tmp / "dst"));
        EXPECT_EQ(read_file(tmp / "dst"), "new content");
        EXPECT_EQ(read_file(victim), "secret");
        EXPECT_FALSE(exists(tmp / "dst.part"));
        qn_unlink(tmp / "dst");
    }
    // A directory there stays, and the copy fails without a leftover.
    mkdir((tmp / "dst").c_str(), 0775);
    EXPECT_FALSE(qn_copy_file(tmp / "src", tmp / "dst"));
    EXPECT_FALSE(exists(tmp / "dst.part"));
}

TEST(CopyFile, ASourceThatIsALinkOrFifoIsNotRead) {
    TempDir tmp;
    const std::string victim = tmp / "victim";
    write_file(victim, "secret");
    // The link leads to a readable file, so a copy that followed it would succeed and expose
    // "secret" in dst; a blocking open of the FIFO would hang the test.
    for (Planted what : {Planted::LinkToVictim, Planted::Fifo}) {
        SCOPED_TRACE(static_cast<int>(what));
        plant(tmp / "src", what, victim);
        EXPECT_FALSE(qn_copy_file(tmp / "src", tmp / "dst"));
        EXPECT_FALSE(exists(tmp / "dst"));
        EXPECT_FALSE(qn_copy_dir(tmp / "src", tmp / "dst"));
        qn_unlink(tmp / "src");
    }
}

TEST(OpenDirNoFollow, EveryDirectoryOnTheWayIsReachedWithoutALink) {
    TempDir tmp;
    TempDir outside;
    mkdir((tmp / "a").c_str(), 0755);
    symlink(outside.path().c_str(), (tmp / "a/link").c_str());
    struct stat parent{};
    const int fd = qn_open_dir_nofollow(tmp / "a", false, &parent);
    ASSERT_GE(fd, 0);
    struct stat own{}, above{};
    fstat(fd, &own);
    stat(tmp.path().c_str(), &above);
    // The optional third argument receives the status of the directory that contains the opened
    // one, here tmp itself.
    EXPECT_EQ(parent.st_ino, above.st_ino);
    close(fd);
    // The link is refused both as the last component and in the middle of a path. "a/../a" names
    // an existing directory without any link and is refused as well, so callers must pass paths
    // free of "..".
    for (const std::string& refused : {tmp / "a/link", tmp / "a/link/sub", tmp / "a/../a", tmp / "missing"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(qn_open_dir_nofollow(refused, false), -1);
    }
    // Creation makes what is missing but never goes through the link.
    EXPECT_EQ(qn_open_dir_nofollow(tmp / "a/link/made", true), -1);
    EXPECT_FALSE(exists(outside / "made"));
    const int made = qn_open_dir_nofollow(tmp / "b/c", true);
    EXPECT_GE(made, 0);
    close(made);
    EXPECT_TRUE(exists(tmp / "b/c"));
}

TEST(AtOperations, CopiesAndRemovalsInsideAnOpenDirectoryFollowNoLink) {
    TempDir from_dir;
    TempDir to_dir;
    TempDir outside;
    write_file(outside / "victim", "secret");
    mkdir((from_dir / "entry").c_str(), 0775);
    write_file(from_dir / "entry/s_snap.jvl", "SNAP");
    symlink((outside / "victim").c_str(), (from_dir / "entry/processes").c_str());
    write_file(from_dir / "file", "FILE");
    // What other users planted in the target directory beforehand.
    mkdir((to_dir / "entry").c_str(), 0777);
    symlink((outside / "victim").c_str(), (to_dir / "entry/s_snap.jvl").c_str());
    symlink((outside / "victim").c_str(), (to_dir / "file").c_str());
    const int from = open(from_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int to = open(to_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(qn_copy_dir_at(from, "entry", to, "entry"));
    EXPECT_TRUE(qn_copy_file_at(from, "file", to, "file"));
    EXPECT_EQ(read_file(to_dir / "entry/s_snap.jvl"), "SNAP");
    EXPECT_EQ(read_file(to_dir / "file"), "FILE");
    // A link in the source is left out without turning the result false, in contrast to a link in
    // place of the target directory below.
    EXPECT_FALSE(exists(to_dir / "entry/processes"));
    EXPECT_EQ(read_file(outside / "victim"), "secret");
    // A link in place of the directory is neither copied into nor emptied.
    symlink(outside.path().c_str(), (to_dir / "linked").c_str());
    EXPECT_FALSE(qn_copy_dir_at(from, "entry", to, "linked"));
    EXPECT_FALSE(qn_copy_file_at(from, "file", to, "linked/file"));
    EXPECT_TRUE(qn_unlink_at(to, "linked"));
    EXPECT_TRUE(exists(outside / "victim"));
    EXPECT_FALSE(exists(outside / "s_snap.jvl"));
    // The entry still holds a file at this point, so removal relative to a descriptor is recursive
    // too.
    EXPECT_TRUE(qn_unlink_at(to, "entry"));
    EXPECT_TRUE(qn_unlink_at(to, "missing"));
    EXPECT_FALSE(exists(to_dir / "entry"));
    close(from);
    close(to);
}

// Both write-all users copy whole files: all of a large block reaches a pipe
// whose reader takes it in small pieces, and a failing write is reported.
TEST(WriteAll, LargeBlockArrivesWholeAndAFailingWriteIsFalse) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const agent_utils::Fd reader(ends[0]);
    agent_utils::Fd writer(ends[1]);
    // 4 MiB is far more than a pipe normally holds, so the write can finish only while the other
    // thread reads. The reader therefore has to start first.
    const std::string block(4 << 20, 'x');
    std::string received;
    std::thread drain([&] {
        char piece[1000];
        for (ssize_t n; (n = read(reader.get(), piece, sizeof piece)) > 0;) received.append(piece, static_cast<size_t>(n));
    });
    EXPECT_TRUE(qn_write_all(writer.get(), block.data(), block.size()));
    // Closing the write end is what gives the reader its end of file; without it read() would wait
    // for ever and join() would never return.
    writer.reset();
    drain.join();
    EXPECT_EQ(received.size(), block.size());

    // Writes to /dev/full fail with ENOSPC, which gives a dependable error without filling a disk.
    const agent_utils::Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.ok());
    errno = 0;
    EXPECT_FALSE(qn_write_all(full.get(), "x", 1));
    EXPECT_EQ(errno, ENOSPC);
}

// Listing twice through the same descriptor gives the same names: the
// caller's descriptor and its position are not used up by a listing.
TEST(DirNames, EntriesWithoutDotsAndTheDescriptorLeftAlone) {
    TempDir dir;
    write_file(dir / "varnik-a", "A");
    mkdir((dir / "sub").c_str(), 0775);
    symlink("/nonexistent", (dir / "link").c_str());
    const agent_utils::Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    std::vector<std::string> first = qn_dir_names(fd.get());
    // Directory order is unspecified, so both listings are sorted before they are compared.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"link", "sub", "varnik-a"}));
    // A duplicated descriptor shares its read position with the original, so a listing that
    // neither rewound nor reopened the directory would come back empty here.
    std::vector<std::string> second = qn_dir_names(fd.get());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, first);

    const agent_utils::Fd file(open((dir / "varnik-a").c_str(), O_RDONLY | O_CLOEXEC));
    // Failure is reported as an empty list, so a caller cannot tell a bad descriptor from an empty
    // directory by the result alone.
    EXPECT_TRUE(qn_dir_names(file.get()).empty());
    EXPECT_TRUE(qn_dir_names(-1).empty());
}

}  // namespace
