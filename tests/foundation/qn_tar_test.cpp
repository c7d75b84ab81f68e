// The tree archiver against the system's GNU tar: member order, block sizes,
// header fields, what is left out, and files whose size changes mid-walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/microtar.h"
#include "foundation/qn_tar.h"
#include "foundation/scratch.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, size_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Run {
    int status;
    std::string out;
};

// The command's standard output and error together, and its exit status.
Run run(const std::string& command) {
    Run result{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string listing(const std::string& archive) {
    const Run listed = run("tar -tf '" + archive + "'");
    EXPECT_EQ(listed.status, 0) << listed.out;
    return listed.out;
}

// Runs the body with the working directory at dir, and restores it.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(before_); }

private:
    fs::path before_;
};

}  // namespace

TEST(TarArchive, MembersInNameOrderDepthFirstThenEndBlocks) {
    scratch::TempDir tmp;
    const std::string d = tmp / "d";
    fs::create_directories(d + "/c");
    write_file(d + "/b", 3);
    write_file(d + "/a", 1000, 'a');
    write_file(d + "/c/x", 512);

    const char* archive = qn_tar_create(d.c_str());
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(std::string(archive), d + ".tar");
    EXPECT_EQ(listing(archive), "d\nd/a\nd/b\nd/c\nd/c/x\n");

    const std::string bytes = read_all(archive);
    // d, a (2 data blocks), b (1), c, x (1), end blocks
    EXPECT_EQ(bytes.size(), 512u * (1 + 3 + 2 + 1 + 2) + 1024u);
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));

    fs::create_directories(tmp / "out");
    ASSERT_EQ(run("tar -xf '" + std::string(archive) + "' -C '" + (tmp / "out") + "'").status, 0);
    EXPECT_EQ(read_all(tmp / "out/d/a"), std::string(1000, 'a'));
    EXPECT_EQ(read_all(tmp / "out/d/c/x"), std::string(512, 'x'));
}

TEST(TarArchive, BlockArithmeticOfMemberSizes) {
    struct Case {
        const char* label;
        long file_size;  // -1: the directory holds nothing
        size_t archive_size;
    };
    const Case cases[] = {
        {"empty directory", -1, 512 + 1024},
        {"empty file is a header alone", 0, 512 + 512 + 1024},
        {"512 bytes need no padding", 512, 512 + 512 + 512 + 1024},
        {"1000 bytes pad with 24", 1000, 512 + 512 + 1024 + 1024},
    };
    for (const Case& c : cases) {
        scratch::TempDir tmp;
        const std::string d = tmp / "d";
        fs::create_directories(d);
        if (c.file_size >= 0) write_file(d + "/f", static_cast<size_t>(c.file_size));
        const char* archive = qn_tar_create(d.c_str());
        ASSERT_NE(archive, nullptr) << c.label;
        EXPECT_EQ(fs::file_size(archive), c.archive_size) << c.label;
        EXPECT_EQ(run("tar -tvf '" + std::string(archive) + "'").status, 0) << c.label;
    }
}

TEST(TarArchive, HeaderFieldsOfARegularFile) {
    scratch::TempDir tmp;
    const std::string d = tmp / "d";
    fs::create_directories(d);
    write_file(d + "/f", 5);
    chmod((d + "/f").c_str(), 0644);
    const char* archive = qn_tar_create(d.c_str());
    ASSERT_NE(archive, nullptr);
    const std::string header = read_all(archive).substr(512, 512);
    EXPECT_STREQ(header.c_str() + 0, "d/f");
    EXPECT_STREQ(header.c_str() + 100, "100644");
    EXPECT_STREQ(header.c_str() + 124, "5");
    EXPECT_EQ(header[154], '\0');
    EXPECT_EQ(header[155], ' ');
    EXPECT_EQ(header[156], '0');
    EXPECT_EQ(header.substr(257), std::string(255, '\0'));
}

TEST(TarArchive, LinksSpecialFilesAndOverlongNamesAreLeftOut) {
    scratch::TempDir tmp;
    const std::string d = tmp / "d";
    fs::create_directories(d + "/sub");
    write_file(d + "/real", 10);
    fs::create_symlink("/etc/passwd", d + "/link");
    fs::create_directory_symlink("/etc", d + "/dirlink");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    // "d/" + 97 = 99 characters fits the name field; one more does not.
    const std::string fits(97, 'k'), too_long(98, 'l');
    write_file(d + "/" + fits, 1);
    write_file(d + "/" + too_long, 1);
    write_file(d + "/sub/" + std::string(95, 'm'), 1);

    const char* archive = qn_tar_create(d.c_str());
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(listing(archive), "d\nd/" + fits + "\nd/real\nd/sub\n");
}

TEST(TarArchive, AFileThatChangedSizeKeepsTheDeclaredSize) {
    struct Case {
        const char* label;
        size_t declared;
        size_t actual;
        std::string member;  // what the archive must hold
    };
    const Case cases[] = {
        {"shrank: padded with zeros", 2000, 1000, std::string(1000, 'x') + std::string(1000, '\0')},
        {"grew: cut at the declared size", 100, 1000, std::string(100, 'x')},
    };
    for (const Case& c : cases) {
        scratch::TempDir tmp;
        write_file(tmp / "f", c.actual);
        write_file(tmp / "after", 3, 'z');
        const std::string archive = tmp / "t.tar";
        {
            const InDirectory here(tmp.path());
            mtar_t tar;
            ASSERT_EQ(mtar_open(&tar, archive.c_str(), "w"), MTAR_SUCCESS);
            struct stat info;
            ASSERT_EQ(stat("f", &info), 0);
            info.st_size = static_cast<off_t>(c.declared);
            qn_tar_add_file(&tar, "f", &info);
            ASSERT_EQ(stat("after", &info), 0);
            qn_tar_add_file(&tar, "after", &info);
            ASSERT_EQ(mtar_finalize(&tar), MTAR_SUCCESS);
            ASSERT_EQ(mtar_close(&tar), MTAR_SUCCESS);
        }
        EXPECT_EQ(listing(archive), "f\nafter\n") << c.label;
        EXPECT_EQ(run("tar -xOf '" + archive + "' f").out, c.member) << c.label;
        EXPECT_EQ(run("tar -xOf '" + archive + "' after").out, "zzz") << c.label;
    }
}

TEST(TarArchive, ReadingHalfFindsAndReadsMembers) {
    scratch::TempDir tmp;
    const std::string d = tmp / "d";
    fs::create_directories(d);
    write_file(d + "/a", 1000, 'a');
    write_file(d + "/b", 7, 'b');
    const char* archive = qn_tar_create(d.c_str());
    ASSERT_NE(archive, nullptr);

    mtar_t tar;
    ASSERT_EQ(mtar_open(&tar, archive, "r"), MTAR_SUCCESS);
    tar_member_header header;
    ASSERT_EQ(mtar_find(&tar, "d/b", &header), MTAR_SUCCESS);
    EXPECT_EQ(header.size, 7u);
    EXPECT_EQ(header.type, static_cast<uint32_t>('0'));
    char data[7];
    ASSERT_EQ(mtar_read_data(&tar, data, sizeof data), MTAR_SUCCESS);
    EXPECT_EQ(std::string(data, sizeof data), "bbbbbbb");
    ASSERT_EQ(mtar_find(&tar, "d", &header), MTAR_SUCCESS);
    EXPECT_EQ(header.type, static_cast<uint32_t>('5'));
    EXPECT_EQ(mtar_find(&tar, "d/none", &header), MTAR_NOT_FOUND);
    EXPECT_EQ(mtar_close(&tar), MTAR_SUCCESS);
}

TEST(TarArchive, ReadingRefusesDamagedHeaders) {
    scratch::TempDir tmp;
    const std::string d = tmp / "d";
    fs::create_directories(d);
    const char* made = qn_tar_create(d.c_str());
    ASSERT_NE(made, nullptr);
    const std::string archive = made;
    std::string bytes = read_all(archive);
    bytes[0] = 'e';  // the name changes, the stored checksum does not
    std::ofstream(tmp / "bad.tar", std::ios::binary) << bytes;
    std::ofstream(tmp / "zero.tar", std::ios::binary) << std::string(1024, '\0');

    mtar_t tar;
    EXPECT_EQ(mtar_open(&tar, (tmp / "bad.tar").c_str(), "r"), MTAR_BAD_CHECKSUM);
    EXPECT_EQ(mtar_open(&tar, (tmp / "zero.tar").c_str(), "r"), MTAR_NULL_RECORD);
    EXPECT_EQ(mtar_open(&tar, (tmp / "missing.tar").c_str(), "r"), MTAR_OPEN_FAILED);
}

TEST(TarArchive, ErrorTexts) {
    const std::pair<int, const char*> rows[] = {
        {0, "success"},        {-1, "failure"},      {-2, "could not open"},
        {-3, "could not read"}, {-4, "could not write"}, {-5, "could not seek"},
        {-6, "bad checksum"},  {-7, "null record"},  {-8, "file not found"},
        {-9, "unknown error"}, {3, "unknown error"},
    };
    for (const auto& [code, text] : rows) EXPECT_STREQ(mtar_strerror(code), text) << code;
}

TEST(TarArchive, NoArchiveWhenTheTreeIsMissingOrTheArchiveCannotBeWritten) {
    scratch::TempDir tmp;
    EXPECT_EQ(qn_tar_create((tmp / "missing").c_str()), nullptr);
    write_file(tmp / "plain", 1);
    EXPECT_EQ(qn_tar_create((tmp / "plain").c_str()), nullptr);

    // A full file system: the cut archive must not be left for upload.
    const std::string root = tmp.path();
    const int status = scratch::run_in_private_mounts([&] {
        const std::string small = root + "/small";
        mkdir(small.c_str(), 0700);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
        const std::string d = small + "/d";
        mkdir(d.c_str(), 0700);
        write_file(d + "/big", 48 * 1024);
        if (qn_tar_create(d.c_str()) != nullptr) return 1;
        return access((d + ".tar").c_str(), F_OK) == 0 ? 2 : 0;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0);
}
