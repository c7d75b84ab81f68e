/*
 * Drives a streaming JSON writer with small scripts of calls and compares the resulting files byte
 * for byte with expected texts. A script runs either in this process, or in a forked child with a
 * private /dev when the lines sent to syslog matter as well; the child's file and a pipe carry the
 * results back. Later tests give one seeded random document to the plain and the gzip output and
 * compare the latter with zlib's own file. The last one plants links, FIFOs and other users' files
 * under the output name and checks what the writer opens, refuses and leaves untouched.
 */
#include "foundation/qn_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/qn_owners.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Script = std::function<void(_jsonOutFile*)>;

using varnik_test::TempDir;

// Binary mode keeps each byte as written. A file that can't be opened gives an empty string, not
// an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets the layout before the script writes its first value. The owner closes the file on return,
// which completes the output, so callers read it only after this call. When the file can't be
// opened the script does not run.
void run_script(const fs::path& file, const Script& script, bool pretty, bool quotes) {
    JsonOutfile out(qn_openJsonOutfile(file.c_str()));
    if (!out) return;
    qn_jsonOutfilePrettyPrint(out.get(), pretty);
    qn_jsonOutfileUseQuotes(out.get(), quotes);
    script(out.get());
}

std::string written(const Script& script, bool pretty = true, bool quotes = true) {
    TempDir dir;
    run_script(dir.path / "out.json", script, pretty, quotes);
    return read_file(dir.path / "out.json");
}

// What a script wrote and what it logged. When isolated is false the script never ran, so the
// other two fields mean nothing and the test should skip.
struct LoggedRun {
    std::string output;
    std::vector<std::string> messages;
    bool isolated = false;
};

// The log's level-2 lines go to syslog. The script runs in a child whose
// private /dev holds a socket of ours in place of /dev/log, so its lines
// are caught there and the host's log is never touched.
bool catch_syslog_in_child(int* socket_fd) {
    // Gives the child its own mount table; this needs privileges, and a refusal is what makes the
    // tests skip.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Must come before the next mount: while the mounts are still shared, a tmpfs put over /dev
    // would spread to the host.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Covers the real /dev with an empty one, so the name /dev/log is free to bind. Other devices
    // vanish for the child too; one it needs must be opened before the fork.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) return false;
    *socket_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(*socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    closelog();  // a connection inherited from the parent would reach the host's log
    return true;
}

std::string caught_lines(int log_fd) {
    std::string report;
    char datagram[2048];
    ssize_t n;
    // Takes what has queued up without waiting: once the queue is empty, recv returns -1 and the
    // loop ends.
    while ((n = recv(log_fd, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
        std::string line(datagram, n);
        const size_t text = line.find(": ");  // after "<pri>timestamp ident"
        // Cuts at the first ": " alone, so "ident: open failed" becomes "open failed" and a later
        // ": " inside a message survives. A line without the separator is kept whole.
        report += (text == std::string::npos ? line : line.substr(text + 2)) + '\n';
    }
    return report;
}

// Runs work in a child whose log lines are caught; the lines come back, one a
// line, after what work returns. isolated is false when no private /dev could be had.
struct ChildRun {
    std::vector<std::string> lines;
    bool isolated = false;
};
// The child gets a copy of the memory, so nothing that work changes in variables is seen here; its
// returned string and the log lines travel back through the pipe. A pipe that can't be made counts
// as not isolated.
ChildRun in_logged_child(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        int log_fd = -1;
        // Any exit code but 0 will do here; the parent turns it into isolated == false.
        if (!catch_syslog_in_child(&log_fd)) _exit(3);
        std::string report = work();
        closelog();
        // The datagrams waited in the socket while work ran and are read only now, which puts them
        // after the text that work returned.
        report += caught_lines(log_fd);
        (void)!write(fds[1], report.data(), report.size());
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be run and flushed a second time.
        _exit(0);
    }
    // The read loop ends at end of file, which comes only when no write end is open; the parent's
    // own copy would keep it waiting for ever.
    close(fds[1]);
    std::string report;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, n);
    close(fds[0]);
    int status = 0;
    // Waits after draining the pipe and not before: a child with a report larger than the pipe
    // holds would block in write while the parent blocked here.
    waitpid(child, &status, 0);
    ChildRun run;
    run.isolated = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

// The child writes the file below the temporary directory, which both processes see, since just
// /dev was replaced. The work returns an empty string, so the lines that come back are log
// messages and nothing else.
LoggedRun logged(const Script& script, bool pretty = true, bool quotes = true) {
    TempDir dir;
    const fs::path file = dir.path / "out.json";
    const ChildRun child = in_logged_child([&] {
        run_script(file, script, pretty, quotes);
        return std::string();
    });
    LoggedRun run;
    run.isolated = child.isolated;
    run.output = read_file(file);
    run.messages = child.lines;
    return run;
}

// A small document with a named number, an array as a member and an empty object. The golden table
// prints it in several layouts, and the misuse table uses it as the case that logs nothing.
void spec_document(_jsonOutFile* out) {
    qn_jsonObjectOpen(out);
    qn_jsonNamedU64Value(out, "a", 1);
    qn_jsonMemberName(out, "b");
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 1);
    qn_jsonU64Value(out, 2);
    qn_jsonArrayClose(out);
    qn_jsonMemberName(out, "c");
    qn_jsonObjectOpen(out);
    qn_jsonObjectClose(out);
    qn_jsonObjectClose(out);
}

// A script, its layout and the exact file text. With quotes set, numbers are written as strings,
// so 1 appears as "1".
struct GoldenCase {
    const char* why;
    Script script;
    bool pretty;
    bool quotes;
    const char* text;
};

// The expected texts fix the layout as well as the values: pretty output ends in a newline and
// compact output does not, and name and value are separated by " : " unless compact names are
// asked for.
const GoldenCase kGolden[] = {
    {"nested, pretty, quoted", spec_document, true, true,
     "{\n  \"a\" : \"1\",\n  \"b\" : [\n    \"1\",\n    \"2\"\n  ],\n  \"c\" : {}\n}\n"},
    {"nested, compact, quoted", spec_document, false, true, "{\"a\" : \"1\",\"b\" : [\"1\",\"2\"],\"c\" : {}}"},
    {"nested, compact, quoted, compact names",
     [](_jsonOutFile* o) {
         // Set inside the script because run_script has no parameter for it; it has to come before
         // the first member name.
         qn_jsonOutfileCompactNames(o, 1);
         spec_document(o);
     },
     false, true, "{\"a\":\"1\",\"b\":[\"1\",\"2\"],\"c\":{}}"},
    {"nested, pretty, bare", spec_document, true, false,
     "{\n  \"a\" : 1,\n  \"b\" : [\n    1,\n    2\n  ],\n  \"c\" : {}\n}\n"},
    {"nested arrays",
     [](_jsonOutFile* o) {
         qn_jsonArrayOpen(o);
         qn_jsonArrayOpen(o);
         qn_jsonSignedValue(o, 1);
         qn_jsonArrayClose(o);
         qn_jsonArrayOpen(o);
         qn_jsonArrayClose(o);
         qn_jsonArrayClose(o);
     },
     true, false, "[\n  [\n    1\n  ],\n  []\n]\n"},
    {"hexadecimal values stay quoted",
     [](_jsonOutFile* o) {
         qn_jsonArrayOpen(o);
         // The two writers differ in form: the 32-bit one uses lower-case digits, the 64-bit one
         // upper-case, and both pad to two digits. So 10 gives 0x0a, 500 gives 0x1F4, and -1 is
         // written as its 32 bits, 0xffffffff. The quotes stay even in bare mode, as JSON has no
         // hexadecimal numbers.
         qn_jsonHexValue(o, 10);
         qn_jsonHex64Value(o, 500);
         qn_jsonHexValue(o, 0);
         qn_jsonHexValue(o, -1);
         qn_jsonHex64Value(o, UINT64_MAX);
         qn_jsonHexValue(o, 0x1ab);
         qn_jsonArrayClose(o);
     },
     false, false, "[\"0x0a\",\"0x1F4\",\"0x00\",\"0xffffffff\",\"0xFFFFFFFFFFFFFFFF\",\"0x1ab\"]"},
    {"number forms, quoted",
     [](_jsonOutFile* o) {
         qn_jsonArrayOpen(o);
         // Doubles are written with six decimals, so 0.5 becomes 0.500000.
         qn_jsonDoubleValue(o, 0.5);
         qn_jsonSignedValue(o, -3);
         qn_jsonULValue(o, 7);
         qn_jsonU64Value(o, UINT64_MAX);
         qn_jsonDoubleValue(o, -1234.25);
         qn_jsonArrayClose(o);
     },
     false, true, "[\"0.500000\",\"-3\",\"7\",\"18446744073709551615\",\"-1234.250000\"]"},
    {"number forms, bare",
     [](_jsonOutFile* o) {
         qn_jsonArrayOpen(o);
         qn_jsonDoubleValue(o, 0.5);
         qn_jsonSignedValue(o, -3);
         qn_jsonSignedValue(o, INT32_MIN);
         qn_jsonArrayClose(o);
     },
     false, false, "[0.500000,-3,-2147483648]"},
    {"strings, plain and escaped",
     [](_jsonOutFile* o) {
         qn_jsonObjectOpen(o);
         // The plain writer copies its text as it is, inner quotes included; text that may hold
         // quotes, control characters or invalid bytes needs the escaping writer on the next line.
         // A null string is written as an empty one.
         qn_jsonNamedStringValue(o, "plain", "say \"hi\"");
         qn_jsonNamedEscapeStringValue(o, "escaped", "say \"hi\"\t\x01\xFF");
         qn_jsonNamedStringValue(o, "null", nullptr);
         qn_jsonNamedSignedValue(o, "n", 5);
         qn_jsonNamedHexValue(o, "h", 255);
         qn_jsonNamedHex64Value(o, "H", 255);
         qn_jsonObjectClose(o);
     },
     false, true,
     "{\"plain\" : \"say \"hi\"\",\"escaped\" : \"say \\\"hi\\\"\\t\\u0001\xEF\xBF\xBD\",\"null\" : \"\","
     "\"n\" : \"5\",\"h\" : \"0xff\",\"H\" : \"0xFF\"}"},
    {"a tree keeps its own indentation",
     [](_jsonOutFile* o) {
         // The tree is laid out as if it stood at the left margin, which is why its closing brace
         // is not indented in the expected text. Passing tree->head writes the array without its
         // key "x", since the name comes from the writer.
         JsonTree tree(qn_json_decode("{\"x\":[1,\"s\"]}"));
         qn_jsonObjectOpen(o);
         qn_jsonNamedJsonNode(o, "t", tree.get());
         qn_jsonMemberName(o, "u");
         qn_jsonJsonNode(o, tree->head);
         qn_jsonObjectClose(o);
     },
     true, true, "{\n  \"t\" : {\n  \"x\": [\n    1,\n    \"s\"\n  ]\n},\n  \"u\" : [\n  1,\n  \"s\"\n]\n}\n"},
    {"a tree in an array, compact",
     [](_jsonOutFile* o) {
         JsonTree tree(qn_json_decode("{\"x\" : [1, 2.5]}"));
         qn_jsonArrayOpen(o);
         // Writing a tree leaves it whole and in the script's hands, so it can be written twice.
         // The spaces of the decoded source are gone because the text is made anew from the nodes.
         qn_jsonJsonNode(o, tree.get());
         qn_jsonJsonNode(o, tree.get());
         qn_jsonArrayClose(o);
     },
     false, true, "[{\"x\":[1,2.5]},{\"x\":[1,2.5]}]"},
    {"root scalar, pretty", [](_jsonOutFile* o) { qn_jsonU64Value(o, 9); }, true, true, "\"9\"\n"},
    {"nothing written", [](_jsonOutFile*) {}, true, true, "\n"},
};

TEST(JsonWriter, GoldenTexts) {
    for (const auto& c : kGolden) EXPECT_EQ(written(c.script, c.pretty, c.quotes), c.text) << c.why;
}

TEST(JsonWriter, EscapingStraightIntoTheStreamHandlesLongTexts) {
    std::string text;
    // Each round adds 6 bytes that escape to 8, so 30000 bytes become 40000. The JSON library's
    // own escaper supplies the expected text, so both escapers must agree.
    for (int i = 0; i < 5000; ++i) text += "ab\"\n\xC3\xA9";
    JsonText expected(qn_json_encode_string_value(text.c_str(), 0));
    EXPECT_EQ(written([&](_jsonOutFile* o) { qn_jsonEscapeStringValue(o, text.c_str()); }, false),
              "\"" + std::string(expected.get()) + "\"");
}

TEST(JsonWriter, DescriptorStaysTheCallers) {
    TempDir dir;
    const fs::path file = dir.path / "fd.json";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The writer works on a duplicate of the descriptor, so closing it leaves the caller's open.
    _jsonOutFile* out = qn_jsonOutfileFromFileDesc(fd);
    ASSERT_NE(out, nullptr);
    qn_jsonOutfilePrettyPrint(out, 0);
    qn_jsonSignedValue(out, 1);
    qn_closeJsonOutfile(out);
    // The duplicate shares the file offset, so the plus sign lands right behind the text. That
    // holds only if closing the writer has already flushed its buffer.
    ASSERT_EQ(write(fd, "+", 1), 1);
    close(fd);
    EXPECT_EQ(read_file(file), "\"1\"+");
}

// Counts the entries of /proc/self/fd, including the one opened for the listing itself; that one
// is in both counts and does not disturb a comparison.
size_t open_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

TEST(JsonWriter, OpeningAndClosingLeavesNoDescriptorBehind) {
    TempDir dir;
    const size_t before = open_descriptors();
    // Opening the same name again starts the file over: after three rounds it holds one newline,
    // not three.
    for (int i = 0; i < 3; ++i) qn_closeJsonOutfile(qn_openJsonOutfile((dir.path / "x.json").c_str()));
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(dir.path / "x.json"), "\n");
    EXPECT_EQ(fs::status(dir.path / "x.json").permissions() & fs::perms::others_write, fs::perms::none);
}

// A script that breaks the writer's rules, with the text it still produces and the exact log
// messages in order. A null text means that the output is not compared.
struct MisuseCase {
    const char* why;
    Script script;
    bool pretty;
    const char* text;
    std::vector<std::string> messages;
};

void open_arrays(_jsonOutFile* o, int n) {
    for (int i = 0; i < n; ++i) qn_jsonArrayOpen(o);
}

// Misuse is logged, but what happens to the output depends on the call: a second root value is
// still written, while a member name outside an object is dropped. In the last row 1e300 needs 301
// digits before the decimal point, too many for the number buffer, so just the empty quotes
// appear.
const MisuseCase kMisuse[] = {
    {"well-formed document logs nothing", spec_document, false, "{\"a\" : \"1\",\"b\" : [\"1\",\"2\"],\"c\" : {}}", {}},
    {"second root value",
     [](_jsonOutFile* o) {
         qn_jsonSignedValue(o, 1);
         qn_jsonSignedValue(o, 2);
     },
     false, "\"1\"\"2\"", {"Can not write a second root value"}},
    {"value without member name",
     [](_jsonOutFile* o) {
         qn_jsonObjectOpen(o);
         qn_jsonU64Value(o, 1);
         qn_jsonObjectClose(o);
     },
     true, "{\"1\"}\n", {"Expected member name before value"}},
    {"member name outside an object",
     [](_jsonOutFile* o) {
         qn_jsonMemberName(o, "a");
         qn_jsonArrayOpen(o);
         qn_jsonMemberName(o, "b");
         qn_jsonArrayClose(o);
     },
     false, "[]", {"Can't add member name outside of an object", "Can't add member name outside of an object"}},
    {"two member names, then a close after a name",
     [](_jsonOutFile* o) {
         // The second name is refused and "a" stays pending, so the first close is refused too.
         // The value 1 then completes "a", and the second close succeeds.
         qn_jsonObjectOpen(o);
         qn_jsonMemberName(o, "a");
         qn_jsonMemberName(o, "b");
         qn_jsonObjectClose(o);
         qn_jsonSignedValue(o, 1);
         qn_jsonObjectClose(o);
     },
     false, "{\"a\" : \"1\"}",
     {"Two member names in a row.  A value must follow a member name.",
      "Can't close object after member name.  Value is required."}},
    {"named tree without a tree",
     [](_jsonOutFile* o) {
         qn_jsonObjectOpen(o);
         // Without a tree no value is written, so the name "a" stays pending. The next name and
         // the close are refused for that reason, and closing the file finds the object still
         // open.
         qn_jsonNamedJsonNode(o, "a", nullptr);
         qn_jsonMemberName(o, "b");
         qn_jsonObjectClose(o);
     },
     false, "{\"a\" : ",
     {"Two member names in a row.  A value must follow a member name.",
      "Can't close object after member name.  Value is required.", "Uneven number of object/array open/close operations"}},
    {"closing the wrong kind",
     [](_jsonOutFile* o) {
         qn_jsonArrayClose(o);
         qn_jsonObjectOpen(o);
         qn_jsonArrayClose(o);
         qn_jsonObjectClose(o);
         qn_jsonObjectClose(o);
     },
     false, "{}",
     {"Array not open.  Close failed.", "Array not open.  Close failed.", "Object not open.  Close failed."}},
    {"63 nested arrays",
     [](_jsonOutFile* o) {
         open_arrays(o, 63);
         for (int i = 0; i < 63; ++i) qn_jsonArrayClose(o);
     },
     false, nullptr, {}},
    {"a 64th nested array",
     [](_jsonOutFile* o) {
         // The 64th array is not recorded, so 63 closes bring the nesting back to zero and no
         // uneven count is reported.
         open_arrays(o, 64);
         for (int i = 0; i < 63; ++i) qn_jsonArrayClose(o);
     },
     false, nullptr, {"push failed.  Structure is too deeply nested."}},
    {"uneven close",
     [](_jsonOutFile* o) {
         qn_jsonObjectOpen(o);
         qn_jsonMemberName(o, "a");
         // Neither container is closed here. The file close logs this and adds neither brackets
         // nor the final newline of pretty output.
         qn_jsonArrayOpen(o);
     },
     true, "{\n  \"a\" : [\n    ", {"Uneven number of object/array open/close operations"}},
    {"double too long for the number buffer", [](_jsonOutFile* o) { qn_jsonDoubleValue(o, 1e300); }, false, "\"\"",
     {"convert double to str"}},
};

TEST(JsonWriter, MisuseIsLoggedWordForWord) {
    for (const auto& c : kMisuse) {
        const LoggedRun run = logged(c.script, c.pretty);
        // Leaves the whole test at the first case, as no later one could be isolated either.
        if (!run.isolated) GTEST_SKIP() << "needs root for a private /dev";
        if (c.text) {
            EXPECT_EQ(run.output, c.text) << c.why;
        }
        EXPECT_EQ(run.messages, c.messages) << c.why;
    }
}

TEST(JsonWriter, NestingBeyondTheStackKeepsTheBracket) {
    // The array that no longer fits on the stack still gets its bracket written, so all 64 appear
    // in the text.
    const std::string text = logged([](_jsonOutFile* o) { open_arrays(o, 64); }, false).output;
    EXPECT_EQ(text, std::string(64, '['));
}

// On a full disk the first failed write is logged once, nothing after it is
// written, and closing reports the file as failed; a file that fits reports 0.
TEST(JsonWriter, FullDiskIsLoggedOnceAndClosingReportsIt) {
    // Opened before the fork, so the child inherits a descriptor that still leads to the real
    // device.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);  // the child's /dev is replaced
    ASSERT_GE(full, 0);
    const ChildRun run = in_logged_child([full] {
        _jsonOutFile* out = qn_jsonOutfileFromFileDesc(full);
        qn_jsonArrayOpen(out);
        // The loop writes at least 31 * 5000 = 155000 bytes, far more than one small buffer, so
        // the error turns up while values are still being written and many later writes would have
        // a chance to log it again.
        for (int i = 0; i < 5000; ++i) {
            qn_jsonStringValue(out, "a value that takes room");
            qn_jsonU64Value(out, 42);
        }
        qn_jsonArrayClose(out);
        const int failed = qn_closeJsonOutfile(out);
        TempDir dir;
        const int fine = qn_closeJsonOutfile(qn_openJsonOutfile((dir.path / "ok.json").c_str()));
        // This becomes the first line of the report; the caught log lines follow it. The second
        // number is the counter-check: a file that fits must close with 0.
        return "closed " + std::to_string(failed) + " " + std::to_string(fine) + "\n";
    });
    close(full);
    if (!run.isolated) GTEST_SKIP() << "needs root for a private /dev";
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "closed -1 0");
    // Skips the line that work returned. The assertion above makes sure that there is one to skip.
    const std::vector<std::string> messages(run.lines.begin() + 1, run.lines.end());
    ASSERT_EQ(messages.size(), 1U) << testing::PrintToString(messages);
    EXPECT_NE(messages[0].find("No space left on device"), std::string::npos) << messages[0];
}

// The descriptor has to be open; callers assert that first.
bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A descriptor other than `other` open on file, found by its name; -1 when none.
int descriptor_of(const fs::path& file, int other = -1) {
    // Each entry is a link named after the descriptor's number that points to the open file. The
    // link holds the resolved path, so file must be spelled without symbolic links in it to match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code ec;
        // The overload with an error code gives an empty path for a link that can't be read, where
        // the other one would throw.
        if (fd != other && fs::read_symlink(entry.path(), ec) == file) return fd;
    }
    return -1;
}

// Data files stay out of the programs the agent runs (tar, scripts, su, java).
TEST(JsonWriter, DescriptorsAreClosedOnExec) {
    TempDir dir;
    const fs::path named = dir.path / "named.json";
    JsonOutfile opened(qn_openJsonOutfile(named.c_str()));
    ASSERT_NE(opened, nullptr);
    const int named_fd = descriptor_of(named);
    ASSERT_GE(named_fd, 0);
    EXPECT_TRUE(close_on_exec(named_fd));

    const fs::path given = dir.path / "given.json";
    // Opened without O_CLOEXEC, so the flag found on the copy below must have been set by the
    // writer and was not taken over from here.
    const int fd = open(given.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // the caller's, inherited
    ASSERT_GE(fd, 0);
    JsonOutfile copied(qn_jsonOutfileFromFileDesc(fd));
    ASSERT_NE(copied, nullptr);
    // Two descriptors now lead to the same file; passing the caller's as the one to ignore finds
    // the writer's duplicate.
    const int copy_fd = descriptor_of(given, fd);
    ASSERT_GE(copy_fd, 0);
    EXPECT_TRUE(close_on_exec(copy_fd));
    close(fd);
}

TEST(JsonWriter, CreationFailuresAreLogged) {
    // The results are checked in this process first, which works without root; the same calls are
    // then repeated in the child for their messages.
    EXPECT_EQ(qn_openJsonOutfile("/nonexistent-dir/x.json"), nullptr);
    EXPECT_EQ(qn_jsonOutfileFromFile(nullptr), nullptr);
    EXPECT_EQ(qn_jsonOutfileFromFileDesc(-1), nullptr);
    const LoggedRun run = logged([](_jsonOutFile*) {
        qn_openJsonOutfile("/nonexistent-dir/x.json");
        qn_jsonOutfileFromFile(nullptr);
        qn_jsonOutfileFromFileDesc(-1);
    });
    if (!run.isolated) GTEST_SKIP() << "needs root for a private /dev";
    EXPECT_EQ(run.messages, (std::vector<std::string>{"open failed", "dup failed", "dup failed"}));
}

}  // namespace

// ---- Gzipped files and names in directories other users may write ----

// A seeded document of about `values` values: nested containers, escaped
// texts with any byte, numbers of every writer, and a tree value larger than
// the writer's buffer when asked.
void random_document(_jsonOutFile* o, unsigned seed, int values, bool big_tree) {
    // The standard fixes the numbers mt19937 gives for a seed, so the same arguments replay the
    // same calls on another writer. The values come from plain remainders because library
    // distributions may differ between implementations.
    std::mt19937 random(seed);
    int depth = 0;
    // Mirrors the open containers, innermost last: true for an object, whose entries need a name,
    // and false for an array.
    std::vector<bool> in_object;
    qn_jsonObjectOpen(o);
    in_object.push_back(true);
    ++depth;
    for (int i = 0; i < values; ++i) {
        const unsigned kind = random() % 8;
        // Closes the innermost container but never the root. It runs before a name is written,
        // because a close after a name would be refused.
        if (kind == 6 && depth > 1) {
            in_object.back() ? qn_jsonObjectClose(o) : qn_jsonArrayClose(o);
            in_object.pop_back();
            --depth;
            continue;
        }
        if (in_object.back()) qn_jsonMemberName(o, ("m" + std::to_string(i)).c_str());
        // The limit of 20 stays well inside the writer's 63 levels. At the limit this kind, like a
        // close at the root, falls through to the signed value at the end.
        if (kind == 0 && depth < 20) {
            const bool object = random() % 2 == 0;
            object ? qn_jsonObjectOpen(o) : qn_jsonArrayOpen(o);
            in_object.push_back(object);
            ++depth;
        } else if (kind == 1) {
            std::string text(random() % 300, ' ');
            // Gives bytes from 1 to 255: a 0 would end the C string early, while invalid UTF-8 is
            // welcome here.
            for (char& c : text) c = static_cast<char>(1 + random() % 255);
            qn_jsonEscapeStringValue(o, text.c_str());
        } else if (kind == 2) {
            qn_jsonU64Value(o, (static_cast<uint64_t>(random()) << 32) | random());
        } else if (kind == 3) {
            // The largest result is about 613566756.43, so it fits the number buffer that 1e300
            // overflows.
            qn_jsonDoubleValue(o, static_cast<double>(random()) / 7.0);
        } else if (kind == 4) {
            qn_jsonHex64Value(o, random());
        } else if (kind == 5) {
            qn_jsonStringValue(o, "plain");
        } else {
            qn_jsonSignedValue(o, static_cast<int>(random()));
        }
    }
    if (big_tree) {
        if (in_object.back()) qn_jsonMemberName(o, "tree");
        std::string text = "[";
        // 3000 quoted numbers up to "23749081" make one value of more than 31000 characters.
        for (int i = 0; i < 3000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i * 7919) + "\"";
        JsonTree tree(qn_json_decode((text + "]").c_str()));
        qn_jsonJsonNode(o, tree.get());
    }
    // Closes what is still open, the root included, so the document is always complete.
    while (depth-- > 0) {
        in_object.back() ? qn_jsonObjectClose(o) : qn_jsonArrayClose(o);
        in_object.pop_back();
    }
}

// zlib's own gzip file of the text, as the agent made it before it compressed while writing.
std::string gzip_by_zlib(const fs::path& file, const std::string& text) {
    gzFile gz = gzopen(file.c_str(), "wb");
    if (!gz) return "<gzopen failed>";
    // gzwrite returns 0 both for an error and for no bytes at all, so empty text skips the call.
    // The texts in angle brackets make a failure visible in the comparison.
    if (!text.empty() && gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) <= 0) return "<gzwrite failed>";
    // Closing writes the rest of the compressed data and the trailer, so the file is complete only
    // after this succeeds.
    if (gzclose(gz) != Z_OK) return "<gzclose failed>";
    return read_file(file);
}

// A gzipped file holds what the uploader and the collector have always read:
// the very bytes zlib's gzip file of the same JSON text would hold.
TEST(GzipJsonWriter, SameBytesAsZlibsGzipFileOfThePlainText) {
    // The number of values and the optional tree steer the size of the text, to cross the buffer
    // limits that the names mention.
    struct Case {
        const char* what;
        int values;
        bool big_tree;
        bool pretty;
    };
    const Case cases[] = {
        {"an empty object", 0, false, true},
        {"a few values", 5, false, false},
        {"several writer buffers", 800, false, true},
        {"more than the compressed output buffer", 30000, false, true},
        {"a tree value past the writer's buffer", 50, true, false},
    };
    TempDir dir;
    const agent_utils::Fd dir_fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd.ok());
    for (unsigned seed = 1; seed <= 3; ++seed) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            // The plain text comes from the same seed and layout as the gzipped file below; odd
            // seeds write bare numbers and even ones quoted numbers.
            const std::string plain = written([&](_jsonOutFile* o) { random_document(o, seed, c.values, c.big_tree); },
                                              c.pretty, seed % 2 == 0);
            ASSERT_FALSE(plain.empty());
            // kJsonOutNew refuses a name that exists, so the file of the previous round has to go
            // first.
            fs::remove(dir.path / "x.json.gz");
            _jsonOutFile* out = qn_openJsonOutfileAt(dir_fd.get(), "x.json.gz", kJsonOutNew | kJsonOutGzip);
            ASSERT_NE(out, nullptr);
            qn_jsonOutfilePrettyPrint(out, c.pretty);
            qn_jsonOutfileUseQuotes(out, seed % 2 == 0);
            random_document(out, seed, c.values, c.big_tree);
            ASSERT_EQ(qn_closeJsonOutfile(out), 0);
            const std::string gzipped = read_file(dir.path / "x.json.gz");
            // Comparing the compressed bytes is possible because zlib's gzip functions put no file
            // name or time in the header.
            EXPECT_EQ(gzipped, gzip_by_zlib(dir.path / "reference.gz", plain)) << plain.size() << " bytes of text";
        }
    }
}

// Under the daemon's umask of 0: what stands under a name in a directory that a
// member of group varnik (or any user) may write is never written through, and
// what the writer makes is 0640, group varnik.
TEST(JsonWriter, WhatStandsUnderANameIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other users";
    // plant puts something under the output name before the writer is called, with victim as a
    // target for links; opened says whether the writer should accept what it finds.
    struct Case {
        const char* what;
        std::function<void(const fs::path& name, const fs::path& victim)> plant;
        int flags;
        bool opened;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, kJsonOutNew, true},
        {"a symbolic link to a root file", [](const fs::path& n, const fs::path& v) { fs::create_symlink(v, n); }, 0, false},
        {"a dangling symbolic link", [](const fs::path& n, const fs::path& v) { fs::create_symlink(v.string() + ".new", n); }, 0, false},
        {"a hard link to a root file", [](const fs::path& n, const fs::path& v) { fs::create_hard_link(v, n); }, 0, false},
        {"a FIFO", [](const fs::path& n, const fs::path&) { mkfifo(n.c_str(), 0666); }, 0, false},
        {"a file of uid 65534", [](const fs::path& n, const fs::path&) {
             std::ofstream(n) << "theirs";
             (void)!chown(n.c_str(), 65534, 65534);
         }, 0, false},
        {"a directory", [](const fs::path& n, const fs::path&) { fs::create_directory(n); }, 0, false},
        {"an earlier file of the agent", [](const fs::path& n, const fs::path&) {
             // The wide mode is planted so that the check for 0640 further down proves that a
             // reused file is narrowed.
             std::ofstream(n) << "earlier";
             chmod(n.c_str(), 0666);
         }, 0, true},
        {"an earlier file of the agent, a new one asked for", [](const fs::path& n, const fs::path&) {
             std::ofstream(n) << "earlier";
         }, kJsonOutNew, false},
    };
    // With a umask of 0 no permission bit is masked out, so the modes found later are the writer's
    // own doing.
    const varnik_test::UmaskOf daemon_umask(0);
    // Null on a machine without this group; the check of the group is then left out.
    const group* varnik = getgrnam("varnik");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir shared, elsewhere;
        // Like /tmp: everyone may create files here, but may remove only their own.
        fs::permissions(shared.path, fs::perms::all | fs::perms::sticky_bit);
        const fs::path victim = elsewhere.path / "victim";
        std::ofstream(victim) << "root only";
        chmod(victim.c_str(), 0600);
        const fs::path name = shared.path / "entry.json";
        c.plant(name, victim);
        // lstat looks at the link itself, so a planted symbolic link is recorded as such and a
        // dangling one still counts as existing.
        struct stat before {};
        const bool existed = lstat(name.c_str(), &before) == 0;
        // Limited to regular files, since opening a planted FIFO for reading would block.
        const std::string text_before = existed && S_ISREG(before.st_mode) ? read_file(name) : "";
        const agent_utils::Fd dir_fd(open(shared.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Goes through both ways of opening. When the first one succeeds, the second meets the
        // file that the first has just made.
        for (const bool by_path : {false, true}) {
            if (by_path && (c.flags & kJsonOutNew)) continue;  // the path form reuses a file of its own
            _jsonOutFile* out = by_path ? qn_openJsonOutfile(name.c_str()) : qn_openJsonOutfileAt(dir_fd.get(), "entry.json", c.flags);
            EXPECT_EQ(out != nullptr, c.opened) << (by_path ? "by path" : "in the directory");
            if (out) qn_jsonStringValue(out, "agent");
            // Closing a null writer is allowed and reports -1, so one line covers both outcomes.
            EXPECT_EQ(qn_closeJsonOutfile(out), c.opened ? 0 : -1);
        }
        EXPECT_EQ(read_file(victim), "root only");
        struct stat after {};
        const bool exists_now = lstat(name.c_str(), &after) == 0;
        if (!c.opened) {
            ASSERT_EQ(exists_now, existed);
            if (existed) {
                // The mode includes the file type, so this also notices a link or FIFO that was
                // replaced by a regular file.
                EXPECT_EQ(after.st_mode, before.st_mode);
            }
            if (existed && S_ISREG(after.st_mode)) {
                EXPECT_EQ(read_file(name), text_before);
            }
            continue;
        }
        ASSERT_TRUE(exists_now);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0640U);
        EXPECT_EQ(after.st_nlink, 1U);
        if (varnik) {
            EXPECT_EQ(after.st_gid, varnik->gr_gid);
        }
        // One value and no trace of "earlier": each open starts from an empty file, even after two
        // rounds.
        EXPECT_EQ(read_file(name), "\"agent\"\n");
    }
    // A device is written as it is: a sink of the log files.
    _jsonOutFile* sink = qn_openJsonOutfile("/dev/null");
    ASSERT_NE(sink, nullptr);
    qn_jsonStringValue(sink, "dropped");
    EXPECT_EQ(qn_closeJsonOutfile(sink), 0);
}
