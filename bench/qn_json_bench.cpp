// Throughput of the streaming writer on process-like rows, against the same
// bytes formatted with snprintf into a buffer and written with write() (both
// files synced before they are closed, as the agent's are), and throughput of
// the JSON tree on the document written. Targets: the writer gives the same
// bytes at least as fast as the baseline, in both forms, and the tree reads
// back what was written; exits 1 when one is missed.
//   qn_json_bench [rows]   (default 200000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/qn_json.h"

namespace {

namespace fs = std::filesystem;

struct Row {
    uint64_t pid, ppid, start, rss;
    int threads, flags;
    uint64_t mask;
    double cpu;
    std::string name, args, user, state;
};
constexpr int kValuesPerRow = 12;

std::vector<Row> make_rows(size_t count) {
    std::vector<Row> rows(count);
    for (size_t i = 0; i < count; ++i) {
        Row& r = rows[i];
        r.pid = 1000 + i;
        r.ppid = 1 + i % 50;
        r.start = 1700000000 + i * 7;
        r.rss = 4096 * (i * 2654435761u % 100000);
        r.threads = 1 + static_cast<int>(i % 64);
        r.flags = static_cast<int>(i % 256);
        r.mask = 0xDEADBEEF00ull + i;
        r.cpu = (i % 10000) / 7.0;
        r.name = "proc" + std::to_string(i);
        r.args = "/usr/lib/svc/bin/" + r.name + " --config /etc/" + r.name + ".conf -v";
        r.user = i % 3 ? "root" : "daemon";
        r.state = "S";
    }
    return rows;
}

double seconds_of(const std::function<void()>& work) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const auto begin = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        if (took.count() < best) best = took.count();
    }
    return best;
}

// JSON data file: pretty printed, numbers quoted, one object per row.
void writer_json(const char* path, const std::vector<Row>& rows) {
    JsonOutfile out(qn_openJsonOutfile(path));
    _jsonOutFile* o = out.get();
    qn_jsonObjectOpen(o);
    qn_jsonMemberName(o, "ProcessSnapshots");
    qn_jsonArrayOpen(o);
    for (const Row& r : rows) {
        qn_jsonObjectOpen(o);
        qn_jsonNamedU64Value(o, "pid", r.pid);
        qn_jsonNamedU64Value(o, "ppid", r.ppid);
        qn_jsonNamedEscapeStringValue(o, "name", r.name.c_str());
        qn_jsonNamedEscapeStringValue(o, "args", r.args.c_str());
        qn_jsonNamedStringValue(o, "user", r.user.c_str());
        qn_jsonNamedU64Value(o, "start", r.start);
        qn_jsonMemberName(o, "cpu");
        qn_jsonDoubleValue(o, r.cpu);
        qn_jsonNamedU64Value(o, "rss", r.rss);
        qn_jsonNamedSignedValue(o, "threads", r.threads);
        qn_jsonNamedHexValue(o, "flags", r.flags);
        qn_jsonNamedHex64Value(o, "mask", r.mask);
        qn_jsonNamedStringValue(o, "state", r.state.c_str());
        qn_jsonObjectClose(o);
    }
    qn_jsonArrayClose(o);
    qn_jsonObjectClose(o);
}

// JVL file: compact, numbers bare, one positional array per row.
void writer_jvl(const char* path, const std::vector<Row>& rows) {
    JsonOutfile out(qn_openJsonOutfile(path));
    _jsonOutFile* o = out.get();
    qn_jsonOutfilePrettyPrint(o, 0);
    qn_jsonOutfileUseQuotes(o, 0);
    qn_jsonArrayOpen(o);
    for (const Row& r : rows) {
        qn_jsonArrayOpen(o);
        qn_jsonU64Value(o, r.pid);
        qn_jsonU64Value(o, r.ppid);
        qn_jsonEscapeStringValue(o, r.name.c_str());
        qn_jsonEscapeStringValue(o, r.args.c_str());
        qn_jsonStringValue(o, r.user.c_str());
        qn_jsonU64Value(o, r.start);
        qn_jsonDoubleValue(o, r.cpu);
        qn_jsonU64Value(o, r.rss);
        qn_jsonSignedValue(o, r.threads);
        qn_jsonHexValue(o, r.flags);
        qn_jsonHex64Value(o, r.mask);
        qn_jsonStringValue(o, r.state.c_str());
        qn_jsonArrayClose(o);
    }
    qn_jsonArrayClose(o);
}

// The plain way to the same bytes: snprintf into a buffer, write() when full.
class Baseline {
public:
    explicit Baseline(const char* path) : fd_(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0664)) {}
    // Synced, as the writer syncs a file it opened itself before closing it.
    ~Baseline() {
        flush();
        fsync(fd_);
        close(fd_);
    }
    template <class... Args>
    void add(const char* fmt, Args... args) {
        if (sizeof buffer_ - used_ < 1024) flush();
        used_ += snprintf(buffer_ + used_, sizeof buffer_ - used_, fmt, args...);
    }

private:
    int fd_;
    size_t used_ = 0;
    char buffer_[65536];
    void flush() {
        if (used_ && write(fd_, buffer_, used_) < 0) perror("write");
        used_ = 0;
    }
};

void baseline_json(const char* path, const std::vector<Row>& rows) {
    Baseline out(path);
    out.add("{\n  \"ProcessSnapshots\" : [");
    const char* row_separator = "";
    for (const Row& r : rows) {
        out.add("%s\n    {", row_separator);
        out.add("\n      \"pid\" : \"%" PRIu64 "\"", r.pid);
        out.add(",\n      \"ppid\" : \"%" PRIu64 "\"", r.ppid);
        out.add(",\n      \"name\" : \"%s\"", r.name.c_str());
        out.add(",\n      \"args\" : \"%s\"", r.args.c_str());
        out.add(",\n      \"user\" : \"%s\"", r.user.c_str());
        out.add(",\n      \"start\" : \"%" PRIu64 "\"", r.start);
        out.add(",\n      \"cpu\" : \"%f\"", r.cpu);
        out.add(",\n      \"rss\" : \"%" PRIu64 "\"", r.rss);
        out.add(",\n      \"threads\" : \"%d\"", r.threads);
        out.add(",\n      \"flags\" : \"0x%02x\"", r.flags);
        out.add(",\n      \"mask\" : \"0x%02" PRIX64 "\"", r.mask);
        out.add(",\n      \"state\" : \"%s\"", r.state.c_str());
        out.add("\n    }");
        row_separator = ",";
    }
    out.add("\n  ]\n}\n");
}

void baseline_jvl(const char* path, const std::vector<Row>& rows) {
    Baseline out(path);
    out.add("[");
    const char* row_separator = "";
    for (const Row& r : rows) {
        out.add("%s[%" PRIu64 ",%" PRIu64 ",\"%s\",\"%s\",\"%s\",%" PRIu64 ",%f,%" PRIu64 ",%d,\"0x%02x\",\"0x%02" PRIX64
                "\",\"%s\"]",
                row_separator, r.pid, r.ppid, r.name.c_str(), r.args.c_str(), r.user.c_str(), r.start, r.cpu, r.rss,
                r.threads, r.flags, r.mask, r.state.c_str());
        row_separator = ",";
    }
    out.add("]");
}

std::string read_file(const fs::path& path) {
    std::string text(fs::file_size(path), '\0');
    FILE* in = fopen(path.c_str(), "rb");
    if (in) {
        if (fread(text.data(), 1, text.size(), in) != text.size()) text.clear();
        fclose(in);
    }
    return text;
}

// False when a target is missed.
bool compare_writer(const char* form, const fs::path& dir, const std::vector<Row>& rows,
                    void (*writer)(const char*, const std::vector<Row>&),
                    void (*baseline)(const char*, const std::vector<Row>&)) {
    const fs::path mine = dir / (std::string(form) + ".writer");
    const fs::path plain = dir / (std::string(form) + ".baseline");
    const double t_writer = seconds_of([&] { writer(mine.c_str(), rows); });
    const double t_plain = seconds_of([&] { baseline(plain.c_str(), rows); });
    const bool same = read_file(mine) == read_file(plain);
    const double values = static_cast<double>(rows.size()) * kValuesPerRow;
    const double mb = static_cast<double>(fs::file_size(mine)) / 1e6;
    printf("%-5s writer:   %8.1f M values/s %8.1f MB/s  (%.1f MB in %.3f s)\n", form, values / t_writer / 1e6,
           mb / t_writer, mb, t_writer);
    printf("%-5s snprintf: %8.1f M values/s %8.1f MB/s  same bytes: %s\n", form, values / t_plain / 1e6, mb / t_plain,
           same ? "yes" : "NO");
    printf("%-5s writer speed / baseline speed: %.2f (to a file)\n", form, t_plain / t_writer);
    // The same to /dev/null: the formatting alone, without the page cache.
    const double n_writer = seconds_of([&] { writer("/dev/null", rows); });
    const double n_plain = seconds_of([&] { baseline("/dev/null", rows); });
    printf("%-5s to /dev/null: writer %.1f M values/s %.1f MB/s, snprintf %.1f M values/s, ratio %.2f\n\n", form,
           values / n_writer / 1e6, mb / n_writer, values / n_plain / 1e6, n_plain / n_writer);
    return same && t_plain / t_writer >= 1.0;
}

// False when the tree could not read the document back.
bool parse_throughput(const fs::path& file) {
    const std::string text = read_file(file);
    const double mb = static_cast<double>(text.size()) / 1e6;
    JsonNode* tree = nullptr;
    const double t_decode = seconds_of([&] {
        qn_json_delete(tree);
        tree = qn_json_decode(text.c_str());
    });
    const JsonTree owner(tree);
    bool valid = false;
    const double t_validate = seconds_of([&] { valid = qn_json_validate(text.c_str()); });
    size_t out_bytes = 0;
    const double t_stringify = seconds_of([&] {
        JsonText out(qn_json_stringify(owner.get(), nullptr));
        out_bytes = out ? strlen(out.get()) : 0;
    });
    printf("tree  decode:    %8.1f MB/s (%.1f MB, %s)\n", mb / t_decode, mb, owner ? "ok" : "FAILED");
    printf("tree  validate:  %8.1f MB/s (%s)\n", mb / t_validate, valid ? "ok" : "FAILED");
    printf("tree  stringify: %8.1f MB/s of compact text\n", static_cast<double>(out_bytes) / 1e6 / t_stringify);
    return owner && valid && out_bytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
    std::string pattern = (fs::temp_directory_path() / "qn_json_bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    const std::vector<Row> rows = make_rows(count);
    printf("%zu rows of %d values\n\n", count, kValuesPerRow);
    bool met = compare_writer("json", dir, rows, writer_json, baseline_json);
    met = compare_writer("jvl", dir, rows, writer_jvl, baseline_jvl) && met;
    met = parse_throughput(dir / "json.writer") && met;
    fs::remove_all(dir);
    printf("%s (writer at least as fast as the baseline to a file, same bytes, tree reads back)\n",
           met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
