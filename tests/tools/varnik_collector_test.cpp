// The varnik-collector program: starts, prints one line per request, stops on Ctrl-C.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The program as a child, its standard output on a pipe; killed if a test leaves it running.
class CollectorProcess {
public:
    // varnik-collector --state STATE ARGS..., with $VARNIK_COLLECTOR_KEY set when key_env is.
    CollectorProcess(const std::string& state, std::vector<std::string> args, const char* key_env = nullptr) {
        args.insert(args.begin(), {std::string(VARNIK_BINARY_DIR) + "/varnik-collector", "--state", state});
        // Arguments and environment made before fork: the child only execs.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "VARNIK_COLLECTOR_KEY=", 21) != 0) env.emplace_back(*e);
        if (key_env) env.push_back(std::string("VARNIK_COLLECTOR_KEY=") + key_env);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~CollectorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next whole line of output, or empty after `timeout_ms`.
    std::string line(int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return {};
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string line_starting(const std::string& prefix) {
        for (std::string l = line(); !l.empty(); l = line())
            if (l.rfind(prefix, 0) == 0) return l;
        return {};
    }
    pid_t pid() const { return pid_; }
    int interrupt_and_wait() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t keep(char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
}

// The body of a GET to the collector, empty unless answered 200.
std::string fetch(const std::string& url, const std::string& ca) {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(h.get()) == CURLE_OK) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? body : std::string();
}

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

long post_upload(const std::string& url, const std::string& ca) {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_mime, void (*)(curl_mime*)> m(curl_mime_init(h.get()), curl_mime_free);
    curl_mimepart* p = curl_mime_addpart(m.get());
    curl_mime_name(p, "datafile");
    curl_mime_data(p, "0123456789", CURL_ZERO_TERMINATED);
    curl_mime_filename(p, "s_sum.jvl");
    for (const auto& [k, v] : {std::pair{"filename", "varnik-2026-12-21-H10-M00-S00-US000001_sum.jvl"},
                               {"collector_key", "K3y0fT3stAg3nt5"}, {"submit", "send"}}) {
        p = curl_mime_addpart(m.get());
        curl_mime_name(p, k);
        curl_mime_data(p, v, CURL_ZERO_TERMINATED);
    }
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, m.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(h.get()) == CURLE_OK) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct StateDir {
    std::string dir = (fs::temp_directory_path() / "varnik-collector-test-XXXXXX").string();
    StateDir() {
        if (!mkdtemp(dir.data())) dir.clear();
    }
    ~StateDir() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

TEST(VarnikCollectorProgram, PrintsEachUploadAndStopsOnInterrupt) {
    StateDir state;
    ASSERT_FALSE(state.dir.empty());
    const std::string& tmpl = state.dir;

    CollectorProcess program(tmpl, {"--tenant", "7.7"});
    const std::string banner = program.line();
    const std::string prefix = "varnik-collector listening on https://";
    ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
    const std::string front = banner.substr(prefix.size());
    EXPECT_EQ(program.line_starting("Tenant "), "Tenant 7.7");
    EXPECT_EQ(program.line_starting("CollectorKey"), "CollectorKey ***");

    ASSERT_EQ(post_upload("https://" + front + "/data/upload/", tmpl + "/ca.pem"), 200);
    const std::string upload = program.line_starting("upload ");
    EXPECT_EQ(upload,
              "upload data varnik-2026-12-21-H10-M00-S00-US000001_sum.jvl 10 bytes datafile=<10 bytes> "
              "filename=varnik-2026-12-21-H10-M00-S00-US000001_sum.jvl collector_key=*** submit=send -> 200");
    EXPECT_TRUE(fs::exists(tmpl + "/requests/000001-upload/part-00-datafile-s_sum.jvl"));
    EXPECT_EQ(program.interrupt_and_wait(), 0);
}

// An outage stand-in: every upload is answered with the status asked for.
TEST(VarnikCollectorProgram, AnswersEveryUploadWithTheStatusAskedFor) {
    StateDir state;
    ASSERT_FALSE(state.dir.empty());
    CollectorProcess program(state.dir, {"--upload-status", "503"});
    const std::string banner = program.line();
    const std::string prefix = "varnik-collector listening on https://";
    ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
    const std::string url = "https://" + banner.substr(prefix.size()) + "/data/upload/";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(post_upload(url, state.dir + "/ca.pem"), 503);
        const std::string upload = program.line_starting("upload ");
        EXPECT_EQ(upload.substr(upload.size() - 7), " -> 503") << upload;
    }
    EXPECT_EQ(program.interrupt_and_wait(), 0);
}

// The key reaches the program through a file or its environment, never its
// command line, which every local user can read (and the agent uploads).
TEST(VarnikCollectorProgram, TakesTheKeyFromAFileOrTheEnvironmentOnly) {
    struct Case {
        const char* what;
        const char* file_text;  // written to a key file named with --key-file when set
        const char* env;
        const char* served;
    };
    const Case cases[] = {
        {"key file", "F1leK3yF0rT3st5\n", nullptr, "F1leK3yF0rT3st5"},
        {"environment", nullptr, "Env1r0nK3yT3st5", "Env1r0nK3yT3st5"},
        {"file over environment", "F1leK3yF0rT3st5\r\nrest\n", "Env1r0nK3yT3st5", "F1leK3yF0rT3st5"},
        {"neither", nullptr, nullptr, "K3y0fT3stAg3nt5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateDir state;
        ASSERT_FALSE(state.dir.empty());
        std::vector<std::string> args;
        if (c.file_text) {
            const std::string key_file = state.dir + "/key";
            std::ofstream(key_file) << c.file_text;
            args = {"--key-file", key_file};
        }
        CollectorProcess program(state.dir, args, c.env);
        const std::string banner = program.line();
        const std::string prefix = "varnik-collector listening on https://";
        ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
        const std::string served =
            fetch("https://" + banner.substr(prefix.size()) + "/api/collector/config/", state.dir + "/ca.pem");
        EXPECT_NE(served.find("\nCollectorKey " + std::string(c.served) + "\n"), std::string::npos) << served;
        EXPECT_EQ(read_text("/proc/" + std::to_string(program.pid()) + "/cmdline").find(c.served), std::string::npos);
        EXPECT_EQ(program.interrupt_and_wait(), 0);
    }
}

// An empty key file is refused at start, not served as an empty key.
TEST(VarnikCollectorProgram, RefusesAnEmptyKeyFile) {
    StateDir state;
    ASSERT_FALSE(state.dir.empty());
    std::ofstream(state.dir + "/key") << "\n";
    CollectorProcess program(state.dir, {"--key-file", state.dir + "/key"});
    EXPECT_EQ(program.line(), "");
    EXPECT_EQ(program.interrupt_and_wait(), 2);
}

}  // namespace
