// The log file tailer on 200 MB of appended lines through a filter, against a
// plain fgets + regexec loop over the same file in the same run. The tailer
// may take at most 1.5 times as long.
//   log_tailer_bench [megabytes]   (default 200)
#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "daemon/qn_config.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_file.h"
#include "logdata/qn_log_monitor.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFilter = "ERROR|FATAL";

// Lines like a busy service's log; one in a hundred matches the filter.
void write_log(const std::string& path, size_t megabytes) {
    std::unique_ptr<FILE, decltype(&fclose)> out(fopen(path.c_str(), "w"), fclose);
    const size_t target = megabytes << 20;
    size_t written = 0;
    char line[256];
    for (unsigned long i = 0; written < target; ++i) {
        const int n = snprintf(line, sizeof line,
                               "2026-12-21T23:%02lu:%02lu.%06lu host app[%lu]: %s request %lu for /api/v1/items/%lu "
                               "served in %lu ms\n",
                               i / 60 % 60, i % 60, i % 1000000, 4000 + i % 97, i % 100 == 0 ? "ERROR" : "INFO",
                               i, i * 7919 % 100000, i % 250);
        fwrite(line, 1, static_cast<size_t>(n), out.get());
        written += static_cast<size_t>(n);
    }
}

double seconds_of(const std::function<void()>& work) {
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

size_t plain_loop(const std::string& path) {
    regex_t filter;
    regcomp(&filter, kFilter, REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
    std::unique_ptr<FILE, decltype(&fclose)> in(fopen(path.c_str(), "r"), fclose);
    char line[4096];
    size_t matches = 0;
    while (fgets(line, sizeof line, in.get()))
        if (regexec(&filter, line, 0, nullptr, 0) == 0) ++matches;
    regfree(&filter);
    return matches;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200;
    const fs::path dir = fs::temp_directory_path() / ("log_tailer_bench." + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    const std::string log = (dir / "app.log").string();
    qn_config_update([&](collect_config& c) {
        qn_copy_text(c.DataDir, (dir / "data").c_str());
        c.DiskSpacePruneOld = true;
        c.MaxUploadSize = 1 << 30;
    });
    // The source does not exist when the tailer starts: the whole file is new to it.
    const std::string config = dir / "varnik_log.conf";
    FILE* conf = fopen(config.c_str(), "w");
    fprintf(conf, R"([{"type": "FILE", "id": "1", "limit": "0", "source": "%s", "filter": "%s"}])", log.c_str(), kFilter);
    fclose(conf);
    qn_log_monitor_load(config.c_str());
    qn_log_file_setup();
    write_log(log, megabytes);
    plain_loop(log);  // both read from the page cache

    size_t matches = 0;
    const double plain = seconds_of([&] { matches = plain_loop(log); });
    int full = 0;
    const double tailer = seconds_of([&] { qn_log_file_pass(&full); });
    const log_data& entry = qn_log_monitor().log_sources[0];
    const double mb = static_cast<double>(fs::file_size(log)) / (1 << 20);
    printf("file: %.0f MB, %zu matching lines\n", mb, matches);
    printf("fgets + regexec: %.3f s (%.0f MB/s)\n", plain, mb / plain);
    printf("tailer pass:     %.3f s (%.0f MB/s), %lld bytes read, %llu lines\n", tailer, mb / tailer,
           static_cast<long long>(entry.read_offset), static_cast<unsigned long long>(entry.line_no - 1));
    const double ratio = tailer / plain;
    printf("ratio tailer / loop: %.2f (at most 1.50)\n", ratio);
    qn_log_file_teardown();
    stop_log_threads();
    fs::remove_all(dir);
    return ratio <= 1.5 ? 0 : 1;
}
