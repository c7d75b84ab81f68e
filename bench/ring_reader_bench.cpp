// Draining a detail ring of SQL event records into a log upload file, against
// writing the same event lines straight into an upload file through the
// streaming JSON writer, in the same run. Target: at most 1.5 times as long,
// with every event consumed; exits 1 when it is missed.
//   ring_reader_bench [events]   (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/qn_config.h"
#include "exchange/qn_details.h"
#include "exchange/qn_details_server.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxOff = 0x1FFFA0;
constexpr double kRatioTarget = 1.5;

void put64(uint8_t* p, uint64_t v) { qn_be::put64(p, v); }
void put32(uint8_t* p, uint32_t v) { qn_be::put32(p, v); }

// Appends one event record at the head, as the library does; false when full.
bool append_event(std::vector<uint8_t>& ring, uint32_t n) {
    const std::string text = "select * from orders where id = " + std::to_string(n);
    const uint64_t len = 0x90 + text.size(), head = qn_be::get64(&ring[QN_RING_HEAD_OFF]);
    if (head + 0x30 + len > kMaxOff) return false;
    uint8_t* r = &ring[QN_RING_DATA + head];
    memset(r, 0, 0x30 + len);
    put64(r, 0xCAFEBABECAFEBABEull);
    put64(r + 8, 5);
    put64(r + 16, len);
    uint8_t* p = r + 0x30;
    put32(p, n);
    put32(p + 4, 2);
    p[8] = 3;
    p[9] = 1;
    put32(p + 12, 3);
    put64(p + 16, 1700000000 + n);
    put64(p + 24, n % 1000000);
    qn_be::put16(p + 0x20, 2);
    qn_be::put16(p + 0x22, 5432);
    const uint8_t addr[] = {10, 0, 0, 1};
    memcpy(p + 0x24, addr, 4);
    memcpy(p + 0x90, text.data(), text.size());
    put64(&ring[QN_RING_HEAD_OFF], head + 0x30 + len);
    return true;
}

_LogUploadFile* new_file(const log_data& source) {
    _LogUploadFile* file = upload_file_create(source.id);
    upload_file_set_log(file, source.id);
    upload_file_set_name(file, source.source);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t events = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 100000;
    char dir_template[] = "/tmp/varnik-ring-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string data_dir = dir_template;
    qn_config_update([&](collect_config& c) {
        qn_copy_text(c.DataDir, data_dir.c_str());
        c.DiskSpacePruneOld = true;
        c.MaxUploadSize = 1 << 30;
    });
    setLogOutputFormat(LOG_FORMAT_JSON);
    std::vector<uint8_t> ring(QN_SHM_DETAIL_SIZE, 0);
    put64(&ring[QN_RING_MAX_OFF], kMaxOff);
    qn_detailSeg[DETAIL_SQL].store(ring.data());
    log_data source{};
    source.id = 4;
    source.type = LOG_TYPE_SQL_DETAILS;
    snprintf(source.source, sizeof source.source, "sql");

    // The reader: fill the ring as far as it holds, drain, until every event went.
    _LogUploadFile* file = new_file(source);
    Clock::duration reading{};
    uint32_t written = 0, consumed = 0;
    while (written < events) {
        put64(&ring[QN_RING_HEAD_OFF], 0);
        put64(&ring[QN_RING_TAIL_OFF], 0);
        while (written < events && append_event(ring, written)) ++written;
        const auto start = Clock::now();
        int stop = 0;
        consumed += static_cast<uint32_t>(read_events_from_shm(file, &source, &stop));
        reading += Clock::now() - start;
    }
    const auto publish_start = Clock::now();
    upload_file_publish(&file);
    reading += Clock::now() - publish_start;

    // The baseline: the same lines, made beforehand, written straight into a file.
    std::vector<std::string> lines;
    for (uint32_t n = 0; n < events; ++n) {
        char line[256];
        snprintf(line, sizeof line,
                 "[\"Data\", \"2\", \"PostgreSQL\", %u.%06u, %u, 2, 3, \"10.0.0.1:5432\", \":0\", "
                 "\"select * from orders where id = %u\"]",
                 1700000000 + n, n % 1000000, n, n);
        lines.emplace_back(line);
    }
    const auto base_start = Clock::now();
    _LogUploadFile* plain = new_file(source);
    for (const std::string& line : lines) upload_file_add_event(plain, line.c_str(), static_cast<int>(line.size()));
    upload_file_publish(&plain);
    const auto baseline = Clock::now() - base_start;

    const double reader_ms = std::chrono::duration<double, std::milli>(reading).count();
    const double base_ms = std::chrono::duration<double, std::milli>(baseline).count();
    printf("events: %u consumed: %u\n", events, consumed);
    printf("ring reader into an upload file: %.2f ms (%.0f events/s)\n", reader_ms, events / reader_ms * 1000);
    printf("same lines straight through the writer: %.2f ms (%.0f events/s)\n", base_ms, events / base_ms * 1000);
    const double ratio = reader_ms / base_ms;
    const bool met = consumed == events && ratio <= kRatioTarget;
    printf("ratio: %.2f (target <= %.1f)\n%s\n", ratio, kRatioTarget, met ? "targets met" : "targets NOT met");
    qn_detailSeg[DETAIL_SQL].store(nullptr);
    std::error_code ignored;
    fs::remove_all(data_dir, ignored);
    return met ? 0 : 1;
}
