// The log's settings are read once per process, so every case runs in a forked
// child with private mounts: a tmpfs over /etc (holding /etc/varnik), /opt and
// a scratch directory that holds the log directory.
#include "foundation/qn_logging.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One isolated run of the logger. The fields are applied in the child before qn_init_logging runs,
// because the logger does not read its settings a second time.
struct Scene {
    std::string settings;  // "@DIR@" stands for the log directory; empty: no settings file
    // Null removes QN_AGENT_LOG_LEVEL from the child's environment, while "" sets it to an empty
    // value; the threshold test tries both.
    const char* env_level = nullptr;
    bool echo = false;
};

// Filled in two steps: `dir` is set before the act runs, `out` and `err` after the act has
// returned. An act can therefore use `dir`, but sees both texts still empty.
struct Outcome {
    std::string out;
    std::string err;
    fs::path dir;  // the log directory the settings may name (not created beforehand)
};

using varnik_test::TempDir;

// A file that is missing gives "" just like an empty one, so a test that needs the file to exist
// must check that separately.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one is found at every position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives the calling process its own view of the file system, which ends with it. On failure errno
// still holds the reason, which run_scene prints.
bool private_mounts(const fs::path& scratch) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace may still share mount events with the one it was copied from. Without this
    // step the tmpfs mounts below could appear on the host, over its real /etc and /opt.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* dir : {scratch.c_str(), "/etc", "/opt"}) {
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    // The new tmpfs hides everything that was in /etc, so the directory for the settings file has
    // to be made again.
    return mkdir("/etc/varnik", 0755) == 0;
}

// Sends stdout and stderr to files while `act` runs, then restores them.
void capture(const fs::path& scratch, const std::function<void()>& act, Outcome& outcome) {
    // Text that is still buffered from before must go out to the real streams; flushed later, it
    // would land in the capture files and spoil the exact comparisons.
    fflush(stdout);
    fflush(stderr);
    // Descriptors 1 and 2 are swapped rather than the FILE objects, so writes that bypass stdio
    // and programs started by the act are captured as well.
    int saved_out = dup(1), saved_err = dup(2);
    FILE* out = fopen((scratch / "stdout").c_str(), "w");
    FILE* err = fopen((scratch / "stderr").c_str(), "w");
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    act();
    // What the act printed may still sit in the buffers. It has to be flushed while 1 and 2 point
    // to the files, or it would come out on the real streams after the restore.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    fclose(out);
    fclose(err);
    outcome.out = read_file(scratch / "stdout");
    outcome.err = read_file(scratch / "stderr");
}

// Runs init plus `act` in an isolated child, then `check` there; the test fails when any check did.
void run_scene(const Scene& scene, const std::function<void(const Outcome&)>& act,
               const std::function<void(const Outcome&)>& check) {
    // The skip returns from this function alone; a test that calls run_scene in a loop goes on
    // with its next case.
    if (geteuid() != 0) GTEST_SKIP() << "private mounts need root";
    TempDir scratch;
    // The child inherits a copy of the buffer, so pending text would be printed by both processes.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!private_mounts(scratch.path)) {
            fprintf(stderr, "private mounts failed: %s\n", strerror(errno));
            // _exit keeps the child from running destructors and exit handlers, and from going on
            // with the parent's remaining tests. The scratch directory is thus left for the parent
            // to remove.
            _exit(2);
        }
        Outcome outcome;
        outcome.dir = scratch.path / "logs";
        // The stream is a temporary that closes at the end of this statement, so the settings are
        // completely written before the logger reads them.
        if (!scene.settings.empty())
            std::ofstream("/etc/varnik/log_archive.conf") << replace_all(scene.settings, "@DIR@", outcome.dir);
        if (scene.env_level) setenv("QN_AGENT_LOG_LEVEL", scene.env_level, 1);
        else unsetenv("QN_AGENT_LOG_LEVEL");
        // The init call is inside the capture because complaints about the settings are printed
        // during it; the settings tests compare them through `outcome.err`.
        capture(scratch.path, [&] {
            qn_init_logging(scene.echo);
            act(outcome);
        }, outcome);
        // Runs after the streams are restored, so its failure messages reach the real output. Act
        // and check share the child's memory: a variable that the act sets by reference is seen by
        // the check, but the parent's copy does not change.
        check(outcome);
        // _exit does not flush stdio, so the failure messages would be lost without this.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails here too, since WIFEXITED is then false. The test that arms
    // alarm(60) relies on this to turn a blocked open into a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// With the error code a missing directory gives an empty list instead of an exception. Hidden
// names and subdirectories are listed as well, so tests that count the names also notice a
// leftover ".packing-" directory. Sorting is needed because the iterator's order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of every log file of the directory, in name order.
std::vector<std::string> file_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    for (const std::string& name : names_in(dir)) {
        std::istringstream in(read_file(dir / name));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// Returns standard output alone; the exit status is dropped, and a command that fails without
// output gives "". The shell looks the program up on PATH, so a test that changed PATH for the
// logger must put it back before its check uses this.
std::string run_output(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

// Returns just after the clock has ticked, which leaves the caller almost a full second before the
// next tick.
void wait_for_next_second() {
    const time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(5000);
}

// True when text has the shape, where each '9' of the shape stands for one digit.
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative char values. For the shape
        // "D99", "D07" matches, "D7" fails on its length and "Dx7" on its second character.
        if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

// Serves both for the names of log files and for the time stamp at the start of a line, which have
// the same 15 characters, as in "D05-H13-M00-S59".
constexpr std::string_view kLogName = "D99-H99-M99-S99";

// ---- threshold and console --------------------------------------------------

TEST(Logging, ThresholdComesOnlyFromExactEnvironmentValues) {
    // "1", "2" and "3" give the thresholds 2, 3 and 4. Everything else falls back to 2, including
    // values with a blank before or after the digit, so the text is matched whole and not parsed
    // as a number.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 2}, {"1", 2}, {"2", 3}, {"3", 4}, {"0", 2}, {"4", 2}, {" 2", 2}, {"", 2}, {"3 ", 2},
    };
    for (const auto& [env, threshold] : cases) {
        SCOPED_TRACE(env ? env : "(unset)");
        run_scene({"", env, false}, [](const Outcome&) {},
                  [threshold](const Outcome&) { EXPECT_EQ(qn_log_level_get(), threshold); });
    }
}

TEST(Logging, ConsoleEchoLabelsEveryLevelWhateverTheThreshold) {
    run_scene({"", nullptr, true}, [](const Outcome&) {
        // Levels 1 and 2 share the label ERR, and values outside 1 to 5 are shown as DBG. With no
        // variable set the threshold is 2, yet levels 3 to 5 are echoed: the threshold does not
        // limit the console.
        for (int level : {1, 2, 3, 4, 5, 0, 6, -1}) qn_log(level, 0, "m%d", level);
        // Set directly before the call, since qn_perror adds the text for the current errno and
        // another library call in between could change it.
        errno = ENOENT;
        qn_perror("open x");
        qn_write_log("banner %s", "text");
    }, [](const Outcome& o) {
        EXPECT_EQ(o.out,
                  "[ ERR] m1\n[ ERR] m2\n[WARN] m3\n[INFO] m4\n[ DBG] m5\n"
                  "[ DBG] m0\n[ DBG] m6\n[ DBG] m-1\n"
                  "[ ERR] open x: No such file or directory\nbanner text\n");
        EXPECT_EQ(o.err, "");
    });
}

TEST(Logging, NoEchoWritesNothingToTheConsole) {
    run_scene({"", nullptr, false}, [](const Outcome&) {
        qn_log(2, 0, "quiet");
        qn_write_log("banner");
    }, [](const Outcome& o) { EXPECT_EQ(o.out, ""); });
}

TEST(Logging, LongMessageIsCutAt1023Characters) {
    // The limit counts the message without its label: 2000 characters go in, and 7 for "[INFO] ",
    // 1023 for the message and the newline come out.
    run_scene({"", nullptr, true}, [](const Outcome&) { qn_log(4, 0, "%s", std::string(2000, 'x').c_str()); },
              [](const Outcome& o) { EXPECT_EQ(o.out, "[INFO] " + std::string(1023, 'x') + "\n"); });
}

// ---- throttle ---------------------------------------------------------------

TEST(Logging, ThrottleDropsRepeatsFromConsoleAndFiles) {
    // Time stamps are off so that the lines in the file can be compared as fixed text.
    Scene scene{"Active yes\nDirectory @DIR@\nTimeStamp no\n", nullptr, true};
    run_scene(scene, [](const Outcome&) {
        qn_log(4, 0, "free");
        qn_log(4, 0, "free");
        qn_log(4, -5, "negative");
        qn_log(4, -5, "negative");
        qn_log(4, 3600, "same");
        // The one call of the nine that is dropped, which leaves the 8 lines expected below. Zero
        // and negative throttle times let repeats through.
        qn_log(4, 3600, "same");
        qn_log(4, 3600, "path /a");
        qn_log(4, 3600, "path /b");
        qn_log(4, 0, "same");  // without a throttle the table is not consulted
    }, [](const Outcome& o) {
        EXPECT_EQ(o.out,
                  "[INFO] free\n[INFO] free\n[INFO] negative\n[INFO] negative\n[INFO] same\n"
                  "[INFO] path /a\n[INFO] path /b\n[INFO] same\n");
        std::vector<std::string> lines = file_lines(o.dir);
        EXPECT_EQ(lines.size(), 8u);
        // The two are the first throttled call and the last one without a throttle. Lines in files
        // have two blanks after the label, lines on the console one.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO]  same"), 2);
    });
}

TEST(Logging, ThrottleLetsTheTextThroughAgainOnceItsTimeHasPassed) {
    run_scene({"", nullptr, true}, [](const Outcome&) {
        // Starting just after a tick keeps the first two calls within one second; otherwise the
        // second could fall into the next one and be let through.
        wait_for_next_second();
        const time_t first = time(nullptr);
        qn_log(4, 1, "tick");
        qn_log(4, 1, "tick");
        while (time(nullptr) < first + 1) usleep(5000);
        // A full second of the clock has passed since the first line, so the text is let through
        // once and throttled again from here, which makes two lines out of four calls.
        qn_log(4, 1, "tick");
        qn_log(4, 1, "tick");
    }, [](const Outcome& o) { EXPECT_EQ(o.out, "[INFO] tick\n[INFO] tick\n"); });
}

TEST(Logging, FullThrottleTableThrottlesNoNewText) {
    run_scene({"", nullptr, true}, [](const Outcome&) {
        // Fills the table's 100 places with texts made from a single format. They all appear, so
        // the throttle compares the finished text and not the format. With 3600 seconds no place
        // becomes free during the test.
        for (int i = 0; i < 100; ++i) qn_log(4, 3600, "t%d", i);
        qn_log(4, 3600, "t0");
        qn_log(4, 3600, "t99");
        // No place is left to remember this text, so both calls print. The repeats of "t0" and
        // "t99" are still dropped, which shows that the first and the last place are in use.
        qn_log(4, 3600, "extra");
        qn_log(4, 3600, "extra");
    }, [](const Outcome& o) {
        std::string expected;
        for (int i = 0; i < 100; ++i) expected += "[INFO] t" + std::to_string(i) + "\n";
        EXPECT_EQ(o.out, expected + "[INFO] extra\n[INFO] extra\n");
    });
}

// ---- settings ---------------------------------------------------------------

struct SettingsCase {
    // `err` is the complete text expected on standard error, so an additional message fails the
    // case as well; "" means that the settings are accepted silently.
    const char* settings;
    const char* err;
};

// The cases sit on the edges of the ranges: FileSize 0 and 2048 are refused and 2047 is taken,
// ArchiveKeep 0 and 50 are refused and 49 is taken. Level names are case-sensitive, so "error" is
// invalid. A file with nothing but comments counts as unreadable, and "Directory" is reported when
// a blank follows it but not when the line ends there.
const SettingsCase kSettingsCases[] = {
    {"Active yes\nDirectory @DIR@/\nLevel error\nFileSize 0\nArchiveSize 0\nArchiveKeep 50\n",
     "LogCollection: Invalid Level, set to collect all logs.\n"
     "LogCollection: Invalid FileSize, setting to default: 50 MiBs\n"
     "LogCollection: Invalid ArchiveSize, setting to default: 10\n"
     "LogCollection: Invalid ArchiveKeep, setting to default: 5\n"},
    {"Active yes\nDirectory @DIR@/\nArchiveKeep 0\nFileSize 2048\n",
     "LogCollection: Invalid FileSize, setting to default: 50 MiBs\n"
     "LogCollection: Invalid ArchiveKeep, setting to default: 5\n"},
    {"Active yes\nDirectory @DIR@/\nArchiveKeep 49\nFileSize 2047\nLevel Error Warn\n", ""},
    {"# only a comment\n\n", "LogCollection: Unable to read configuration file : /etc/varnik/log_archive.conf\n"},
    {"Active yes\nDirectory\n", ""},
    {"Active yes\nDirectory \n", "LogCollection: Invalid Directory, setting to default: /opt/varnik/log_archive/\n"},
};

TEST(Logging, InvalidSettingsAreReportedOnStandardError) {
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.settings);
        // The act is empty because the messages come from qn_init_logging itself.
        run_scene({c.settings, nullptr, false}, [](const Outcome&) {},
                  [&c](const Outcome& o) { EXPECT_EQ(o.err, c.err); });
    }
}

// An empty `expected` means more than no lines: the log directory must not have been created
// either.
struct FileCase {
    const char* settings;
    std::vector<std::string> expected;  // lines without their time stamp
    const char* subdir;                 // where the files are expected, under the log directory
};

// "All" wins over a level named beside it. Level names may be separated by blanks or commas, and a
// filter keeps the lines that contain at least one of its words. Level 0 is treated as Debug, so
// "peer refused" passes "Info,Debug".
const FileCase kFileCases[] = {
    {"Active yes\nDirectory @DIR@\nLevel Error Warn\n",
     {"[ ERR]  m1", "[ ERR]  m2", "[WARN]  m3", "[ ERR]  connect timeout"}, ""},
    {"Active yes\nDirectory @DIR@\nLevel Info,Debug\n",
     {"[INFO]  m4", "[ DBG]  m5", "[ DBG]  peer refused", "[INFO]  other"}, ""},
    {"Active yes\nDirectory @DIR@\nFilter timeout refused\n", {"[ ERR]  connect timeout", "[ DBG]  peer refused"}, ""},
    {"Active yes\nDirectory @DIR@/agent\nLevel All Error\n",
     {"[ ERR]  m1", "[ ERR]  m2", "[WARN]  m3", "[INFO]  m4", "[ DBG]  m5", "[ ERR]  connect timeout",
      "[ DBG]  peer refused", "[INFO]  other"},
     "agent"},
    {"Active no\nDirectory @DIR@\n", {}, ""},
};

TEST(Logging, FilesTakeTheConfiguredLevelsAndFilterWords) {
    for (const FileCase& c : kFileCases) {
        SCOPED_TRACE(c.settings);
        run_scene({c.settings, nullptr, true}, [](const Outcome&) {
            for (int level = 1; level <= 5; ++level) qn_log(level, 0, "m%d", level);
            qn_log(2, 0, "connect timeout");
            qn_log(0, 0, "peer refused");
            qn_log(4, 0, "other");
        }, [&c](const Outcome& o) {
            // Five numbered messages and three texts make 8 lines, whatever the file settings
            // select.
            EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 8);  // the console sees all
            const fs::path dir = o.dir / c.subdir;
            std::vector<std::string> names = names_in(dir);
            if (c.expected.empty()) {
                EXPECT_FALSE(fs::exists(o.dir));
                return;
            }
            ASSERT_FALSE(names.empty());
            for (const std::string& name : names) EXPECT_TRUE(has_shape(name, kLogName)) << name;
            std::vector<std::string> got;
            for (const std::string& line : file_lines(dir)) {
                // The stamp takes positions 0 to 14 and the blank position 15, so the text
                // compared below starts at 16. The size test comes first because the index at the
                // end needs a sixteenth character.
                ASSERT_TRUE(line.size() > kLogName.size() && has_shape(line.substr(0, kLogName.size()), kLogName) &&
                            line[kLogName.size()] == ' ')
                    << line;
                got.push_back(line.substr(kLogName.size() + 1));
            }
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(o.err, "");
        });
    }
}

TEST(Logging, AFileMovedOrRemovedFromOutsideIsStartedAgainUnderItsName) {
    run_scene({"Active yes\nDirectory @DIR@\nTimeStamp no\n", nullptr, false}, [](const Outcome& o) {
        qn_log(4, 0, "before the move");
        const std::vector<std::string> started = names_in(o.dir);
        ASSERT_EQ(started.size(), 1u);
        // The target is outside the log directory but on the same tmpfs, so the rename works and
        // file_lines does not see the moved file.
        fs::rename(o.dir / started[0], o.dir.parent_path() / "moved");
        qn_log(4, 0, "after the move");
        // Takes away the file that holds "after the move". If the logger had chosen a new name for
        // it, this would remove nothing and the line would still turn up in the check.
        fs::remove(o.dir / started[0]);
        qn_log(4, 0, "after the removal");
    }, [](const Outcome& o) {
        // Just the first line may be here. A logger that kept writing through its open descriptor
        // would have added the later ones to the moved file.
        EXPECT_EQ(read_file(o.dir.parent_path() / "moved"), "[INFO]  before the move\n");
        EXPECT_EQ(file_lines(o.dir), std::vector<std::string>{"[INFO]  after the removal"});
    });
}

TEST(Logging, TheEchoMaySwitchWhileAnotherThreadLogs) {
    run_scene({"", nullptr, false}, [](const Outcome&) {
        std::atomic<bool> started{false}, stop{false};
        std::thread logger([&started, &stop] {
            // Goes on until it is told to stop, but for at least 200 lines, so there is work to
            // overlap with even when the switching is quick.
            for (int i = 0; !stop.load() || i < 200; ++i) {
                qn_log(4, 0, "echoed line %d", i);
                started = true;
            }
        });
        while (!started.load()) std::this_thread::yield();
        // Even numbers switch the echo on, odd ones off. The loop starts once a line has been
        // logged, so the switching really meets a running logger.
        for (int i = 0; i < 50; ++i) qn_init_logging(i % 2 == 0);
        stop = true;
        logger.join();
        qn_init_logging(false);
    }, [](const Outcome& o) {
        EXPECT_EQ(o.err, "");  // where ThreadSanitizer reports a race
        std::istringstream in(o.out);
        // The number of echoed lines depends on timing and is not checked; what counts is that
        // those which appear start correctly.
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(line.starts_with("[INFO] echoed line ")) << line;
    });
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
    run_scene({"Active yes\nDirectory @DIR@\nTimeStamp no\n", nullptr, false}, [](const Outcome&) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i) qn_log(4, 0, "thread %d line %d %s", t, i, std::string(100, 'p').c_str());
            });
        for (std::thread& th : threads) th.join();
    }, [](const Outcome& o) {
        std::vector<std::string> lines = file_lines(o.dir);
        EXPECT_EQ(lines.size(), 800u);
        const std::string tail = " " + std::string(100, 'p');
        std::set<std::string> distinct;
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.starts_with("[INFO]  thread ") && line.ends_with(tail)) << line;
            // Thread and line number make each text unique. 800 lines in total and 800 distinct
            // ones together mean that none was lost, doubled or mixed with another.
            distinct.insert(line);
        }
        EXPECT_EQ(distinct.size(), 800u);
    });
}

// ---- archives ---------------------------------------------------------------

// Logs numbered lines of about 1 KiB until `done` holds; returns the number of the last line.
int log_until(const std::function<bool()>& done, int limit = 20000) {
    // A line in the file has about 1037 bytes with its time stamp and 1021 without, so a file of 1
    // MiB is full after some 1010 to 1030 lines.
    const std::string padding(1000, 'z');
    for (int i = 0; i < limit; ++i) {
        qn_log(4, 0, "line %06d %s", i, padding.c_str());
        // Asked after every line, so the returned number is that of the line which brought the
        // condition about. When the limit is reached first, the result is -1.
        if (done()) return i;
    }
    return -1;
}

std::vector<std::string> archives_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(dir)) {
        // The text may stand anywhere in the name. Log files have names of the form kLogName,
        // which contain neither.
        if (name.find("tar") != std::string::npos || name.find("tgz") != std::string::npos) found.push_back(name);
    }
    return found;
}

struct ArchiveCase {
    const char* compress;
    const char* extension;
};

TEST(Logging, CompletedFilesAreArchivedWithTheLeftoversOfAnEarlierRun) {
    for (const ArchiveCase c : {ArchiveCase{"no", "tar"}, ArchiveCase{"yes", "tgz"}}) {
        SCOPED_TRACE(c.extension);
        std::string settings = std::string("Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 2\nCompress ") +
                               c.compress + "\n";
        // Set by the act and read by the check, both in the child; it stays -1 when no archive
        // appeared within the limit.
        int last = -1;
        run_scene({settings, nullptr, false}, [&last](const Outcome& o) {
            fs::create_directories(o.dir);
            // Day 00 does not exist, so the planted names sort before those of real log files and
            // must be the first members of the archive.
            std::ofstream(o.dir / "D00-H00-M00-S00") << "old\n";
            // An earlier process ended while its tar ran: its files are taken too.
            fs::create_directory(o.dir / ".packing-1-1");
            fs::permissions(o.dir / ".packing-1-1", fs::perms::owner_all);
            std::ofstream(o.dir / ".packing-1-1" / "D00-H00-M00-S01") << "older\n";
            last = log_until([&o] { return !archives_in(o.dir).empty(); });
        }, [&](const Outcome& o) {
            ASSERT_GE(last, 0);
            EXPECT_EQ(o.err, "");
            std::vector<std::string> names = names_in(o.dir);
            // Archived files are removed and so is the directory left by the earlier run. Logging
            // stopped with the line that completed the file, so no new file has been started yet.
            ASSERT_EQ(names.size(), 1u) << "only the archive stays";
            const std::string archive = (o.dir / names[0]).string();
            std::istringstream listing(run_output("tar -tf '" + archive + "'"));
            std::vector<std::string> members;
            for (std::string m; std::getline(listing, m);) members.push_back(m);
            ASSERT_GE(members.size(), 2u);
            EXPECT_EQ(members.front(), "D00-H00-M00-S00");
            EXPECT_EQ(members[1], "D00-H00-M00-S01");
            EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
            // An archive is named after its first and last member, for example
            // "D00-H00-M00-S00--D05-H13-M00-S59.tar".
            EXPECT_EQ(names[0], members.front() + "--" + members.back() + "." + c.extension);
            // The line that completed the file stays in it.
            std::string tail = run_output("tar -xOf '" + archive + "' '" + members.back() + "' | tail -n 1");
            char expected[32];
            snprintf(expected, sizeof expected, "[INFO]  line %06d ", last);
            // Searched for rather than compared, because the line has its time stamp in front and
            // the padding behind.
            EXPECT_NE(tail.find(expected), std::string::npos) << tail.substr(0, 60);
            if (std::string(c.extension) == "tgz") {
                EXPECT_EQ(system(("gzip -t '" + archive + "'").c_str()), 0);
            }
        });
    }
}

TEST(Logging, OldestArchivesArePrunedBeyondTheKeepCount) {
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\nArchiveKeep 1\n", nullptr, false};
    run_scene(scene, [](const Outcome& o) {
        fs::create_directories(o.dir);
        // Both extensions count as archives. With ArchiveKeep 1 the new archive takes the one
        // place, so both of these have to go.
        for (const char* old : {"C01.tar", "C02.tgz"}) std::ofstream(o.dir / old) << "old";
        log_until([&o] { return !fs::exists(o.dir / "C01.tar"); });
    }, [](const Outcome& o) {
        EXPECT_EQ(o.err, "");
        std::vector<std::string> names = names_in(o.dir);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(has_shape(names[0], "D99-H99-M99-S99--D99-H99-M99-S99.tar")) << names[0];
    });
}

TEST(Logging, FailedTarIsLoggedAndTheFilesStay) {
    // No tar program to be found: the run fails, the files stay for the next one.
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\nTimeStamp no\n", nullptr, true};
    run_scene(scene, [](const Outcome& o) {
        fs::create_directories(o.dir);
        // Changes the child's environment alone, so later scenes find tar again.
        setenv("PATH", "/nonexistent", 1);
        wait_for_next_second();  // the full file and the next one share a name within the second
        // The condition never holds, so the limit ends the loop. At about 1021 bytes a line, 1100
        // lines fill one file of 1 MiB and begin the next, but do not complete a second.
        log_until([] { return false; }, 1100);
    }, [](const Outcome& o) {
        EXPECT_NE(o.out.find("[ ERR] tar cmd: tar -cf "), std::string::npos);
        // Each failed run is logged once; logging it never starts another run.
        size_t failures = 0;
        // Going one character on from each match keeps the search from finding the same place for
        // ever.
        for (size_t at = 0; (at = o.out.find("tar cmd: ", at)) != std::string::npos; ++at) ++failures;
        EXPECT_LE(failures, 100u);
        // The names follow "--", so that none is taken for an option.
        EXPECT_NE(o.out.find(" --remove-files -- "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(", failed: return code: -1\n"), std::string::npos);
        EXPECT_FALSE(names_in(o.dir).empty());
        EXPECT_TRUE(archives_in(o.dir).empty());
    });
}

// A stand-in for tar on PATH: it says it started, then runs `then`.
void fake_tar(const fs::path& dir, const std::string& then) {
    // The caller must set TAR_STARTED before the script runs, since the script creates that file
    // to report its start. The directory goes to the front of PATH, and the system directories
    // stay behind it for the programs the script calls.
    fs::create_directories(dir);
    std::ofstream(dir / "tar") << "#!/bin/sh\n: > \"$TAR_STARTED\"\n" << then << "\n";
    fs::permissions(dir / "tar", fs::perms::owner_all);
    setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
}

// Names with a dot are passed over, which leaves out finished archives and the ".packing-"
// directories; what is found is therefore in a plain log file.
bool log_file_holds(const fs::path& dir, const std::string& text) {
    for (const std::string& name : names_in(dir))
        if (name.find('.') == std::string::npos && read_file(dir / name).find(text) != std::string::npos) return true;
    return false;
}

TEST(Logging, OtherThreadsLogOnWhileTarRuns) {
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\n", nullptr, false};
    bool logged_meanwhile = false;
    run_scene(scene, [&logged_meanwhile](const Outcome& o) {
        fs::create_directories(o.dir);
        const fs::path scratch = o.dir.parent_path();
        const std::string gate = scratch / "gate", started = scratch / "started";
        // Opening a FIFO for reading waits until someone opens it for writing, so the script
        // stands still until the test opens the gate.
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        setenv("TAR_STARTED", started.c_str(), 1);
        // The real tar once the test opens the gate.
        fake_tar(scratch / "bin", "read go < " + gate + "\nPATH=/usr/bin:/bin exec tar \"$@\"");
        std::thread filler([&started] { log_until([&started] { return fs::exists(started); }); });
        ASSERT_TRUE(varnik_test::wait_until([&started] { return fs::exists(started); }, 30s));
        // tar waits at the gate now. A lock held for it would hold this line too.
        std::atomic<bool> done{false};
        std::thread other([&done] {
            qn_log(4, 0, "logged while tar runs");
            done = true;
        });
        // The time limit turns a blocked logger into a failed check instead of a hanging test. The
        // result is taken before the gate opens, as afterwards the line would get through in
        // either case.
        logged_meanwhile = varnik_test::wait_until([&done] { return done.load(); }, 30s);
        const int fd = open(gate.c_str(), O_WRONLY);
        EXPECT_EQ(write(fd, "go\n", 3), 3);
        close(fd);
        other.join();
        filler.join();
        // The check lists the archive with tar. It must find the real one, because the script
        // would wait at the gate again with nobody to open it.
        setenv("PATH", "/usr/bin:/bin", 1);
    }, [&logged_meanwhile](const Outcome& o) {
        EXPECT_TRUE(logged_meanwhile);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(log_file_holds(o.dir, "[INFO]  logged while tar runs"));
        const std::vector<std::string> archives = archives_in(o.dir);
        ASSERT_EQ(archives.size(), 1u);
        const std::string listing = run_output("tar -tf '" + (o.dir / archives[0]).string() + "'");
        // The listing has to be a single name and its newline, so the line written meanwhile did
        // not bring a second file into the archive. First and last member are then the same, and
        // the archive's name holds it twice.
        EXPECT_TRUE(has_shape(listing, std::string(kLogName) + "\n")) << listing;
        EXPECT_EQ(archives[0], listing.substr(0, kLogName.size()) + "--" + listing.substr(0, kLogName.size()) + ".tar");
    });
}

TEST(Logging, ATarThatOutlivesItsTimeIsEndedAndTheFilesStay) {
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\nTimeStamp no\n", nullptr, true};
    run_scene(scene, [](const Outcome& o) {
        fs::create_directories(o.dir);
        const fs::path scratch = o.dir.parent_path();
        setenv("TAR_STARTED", (scratch / "started").c_str(), 1);
        // exec puts sleep in the shell's place, so the signal that ends the run hits the sleeping
        // process itself and leaves no child of the shell behind.
        fake_tar(scratch / "bin", "exec sleep 600");
        // Has to be lowered before the logging that starts the run; the script sleeps for 600
        // seconds, so the limit and not the script ends it.
        g_log_tar_limit_s = 1;
        log_until([&scratch] { return fs::exists(scratch / "started"); });
        setenv("PATH", "/usr/bin:/bin", 1);
    }, [](const Outcome& o) {
        char ended[64];
        // The logged number is the raw wait status. For a process ended by a signal this is the
        // signal's number, 14 for SIGALRM on Linux, while an exit code of 1 would show as 256.
        snprintf(ended, sizeof ended, ", failed: return code: %d\n", SIGALRM);  // the wait status of a killed tar
        EXPECT_NE(o.out.find(ended), std::string::npos) << o.out.substr(o.out.size() > 2000 ? o.out.size() - 2000 : 0);
        EXPECT_TRUE(archives_in(o.dir).empty());
        // The completed file is back in the log directory for the next run; the run's directory is gone.
        const std::vector<std::string> names = names_in(o.dir);
        ASSERT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_TRUE(has_shape(name, kLogName)) << name;
    });
}

}  // namespace

namespace {

// ---- hostile text and a hostile log directory --------------------------------

TEST(Logging, ControlBytesAreEscapedOnTheConsoleAndInFiles) {
    Scene scene{"Active yes\nDirectory @DIR@\nTimeStamp no\n", nullptr, true};
    run_scene(scene, [](const Outcome&) {
        // A process name that tries to forge a line of its own.
        qn_log(2, 0, "process %s", "evil\n[ ERR] Quendrel Agent Exiting\r\x01\t\x1f\x7f");
        // The bytes of UTF-8 letters stay as they are, and so does a backslash that was already in
        // the text.
        qn_log(4, 0, "plain text: \xc3\xa4 \\n stays");
        // A newline at the very end is dropped rather than escaped, so the message gives one line
        // and no blank one.
        qn_log(4, 0, "ends with a newline\n");
        qn_write_log("banner\nforged");
    }, [](const Outcome& o) {
        EXPECT_EQ(o.out,
                  "[ ERR] process evil\\n[ ERR] Quendrel Agent Exiting\\r\\x01\\t\\x1f\x7f\n"
                  "[INFO] plain text: \xc3\xa4 \\n stays\n"
                  "[INFO] ends with a newline\n"
                  "banner\\nforged\n");
        // Three lines and not four: the banner from qn_write_log goes to the console alone. The
        // byte 0x7f is left unescaped in both places.
        EXPECT_EQ(file_lines(o.dir),
                  std::vector<std::string>({"[ ERR]  process evil\\n[ ERR] Quendrel Agent Exiting\\r\\x01\\t\\x1f\x7f",
                                            "[INFO]  plain text: \xc3\xa4 \\n stays", "[INFO]  ends with a newline"}));
    });
}

// Must build the same name as the logger does, in UTC, or the planted names would miss the file
// that it opens. Time 0 gives "D01-H00-M00-S00".
std::string stamp_at(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char name[32];
    snprintf(name, sizeof name, "D%02d-H%02d-M%02d-S%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

TEST(Logging, TheNextFileIsNeverOpenedThroughALinkOrAFifo) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        Scene scene{"Active yes\nDirectory @DIR@\nTimeStamp no\n", nullptr, false};
        run_scene(scene, [fifo](const Outcome& o) {
            alarm(60);  // a FIFO opened for writing without a reader would block for ever
            fs::create_directories(o.dir);
            std::ofstream(o.dir.parent_path() / "victim") << "root only\n";
            // The names of the next seconds, planted by a member of the log directory's group.
            const time_t now = time(nullptr);
            // Five names, from one second before to three after, so the logger still meets a
            // planted name if the clock ticks between planting and logging.
            for (time_t t = now - 1; t < now + 4; ++t) {
                const std::string name = (o.dir / stamp_at(t)).string();
                if (fifo)
                    mkfifo(name.c_str(), 0666);
                else
                    symlink((o.dir.parent_path() / "victim").c_str(), name.c_str());
            }
            for (int i = 0; i < 20; ++i) qn_log(4, 0, "line %d", i);
            // The logging came through; the alarm is cancelled so that it cannot end the child
            // during the check.
            alarm(0);
        }, [](const Outcome& o) {
            EXPECT_EQ(read_file(o.dir.parent_path() / "victim"), "root only\n");
            // The refusal must be reported as well: an unchanged victim alone would also result if
            // the logger had not tried a planted name.
            EXPECT_NE(o.err.find("LogCollection: cannot open file: "), std::string::npos);
        });
    }
}

TEST(Logging, TarTakesEveryNameAsAFileNotAnOption) {
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\n", nullptr, false};
    run_scene(scene, [](const Outcome& o) {
        fs::create_directories(o.dir);
        // Without "--" tar would print its version and make no archive.
        std::ofstream(o.dir / "--version") << "planted\n";
        log_until([&o] { return !archives_in(o.dir).empty(); }, 3000);
    }, [](const Outcome& o) {
        const std::vector<std::string> archives = archives_in(o.dir);
        ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(names_in(o.dir));
        const std::string listing = run_output("tar -tf '" + (o.dir / archives[0]).string() + "'");
        // rfind with position 0 tests for a prefix. '-' sorts before 'D', so the planted file is
        // the first member if it was taken as a file.
        EXPECT_EQ(listing.rfind("--version\n", 0), 0u) << listing;
    });
}

TEST(Logging, ArchivesArePrunedByTheirTimeNotTheirName) {
    // The month changed: the oldest archive has the highest day in its name.
    Scene scene{"Active yes\nDirectory @DIR@\nFileSize 1\nArchiveSize 1\nArchiveKeep 1\n", nullptr, false};
    // The highest name a log file can have. Pruning by name would take this archive for the
    // newest, keep it and remove the one just made.
    const std::string old_name = "D31-H23-M59-S59--D31-H23-M59-S59.tar";
    run_scene(scene, [&old_name](const Outcome& o) {
        fs::create_directories(o.dir);
        std::ofstream(o.dir / old_name) << "old";
        const struct timespec times[2] = {{time(nullptr) - 40 * 86400, 0}, {time(nullptr) - 40 * 86400, 0}};
        // Sets access and modification time to 40 days ago; without this the file just written
        // would look about as new as the archive to come.
        utimensat(AT_FDCWD, (o.dir / old_name).c_str(), times, 0);
        log_until([&o, &old_name] {
            const std::vector<std::string> archives = archives_in(o.dir);
            // Before the first run there is also exactly one archive, the old one, so the count
            // alone would end the loop too early.
            return archives.size() == 1 && archives[0] != old_name;
        }, 5000);
    }, [&old_name](const Outcome& o) {
        const std::vector<std::string> archives = archives_in(o.dir);
        ASSERT_EQ(archives.size(), 1u);
        EXPECT_NE(archives[0], old_name);
    });
}

}  // namespace
