// Drains a detail ring whose header words and records are the input, as any
// local user could leave ring 'T', into a log upload file that writes nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/qn_config.h"
#include "exchange/qn_details.h"
#include "exchange/qn_details_server.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

namespace {

// No data directory that exists: the gate refuses and files go to /dev/null.
bool prepare() {
    qn_config_update([](collect_config& c) {
        qn_copy_text(c.DataDir, "/nonexistent/varnik-fuzz");
        c.KeepLogFilesCurrent = true;
        c.DiskSpacePruneOld = false;
        c.MaxUploadSize = 1 << 20;
    });
    setLogOutputFormat(LOG_FORMAT_JSON);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = prepare();
    static std::vector<uint8_t> ring(QN_SHM_DETAIL_SIZE);
    (void)ready;
    std::memset(ring.data(), 0, ring.size());
    // The input covers headOff onwards: the offsets, then the first records.
    std::memcpy(ring.data() + QN_RING_HEAD_OFF, data, std::min(size, ring.size() - QN_RING_HEAD_OFF));
    qn_detailSeg[DETAIL_SQL].store(ring.data());
    log_data source{};
    source.id = 1;
    source.type = LOG_TYPE_SQL_DETAILS;
    _LogUploadFile* file = upload_file_create(source.id);
    if (!file) return 0;
    if (std::strcmp(file->file_path, "/dev/null") != 0) abort();  // never write real files
    upload_file_set_log(file, source.id);
    int stop = 0;
    read_events_from_shm(file, &source, &stop);
    stop = 0;
    read_events_from_shm(file, &source, &stop);
    upload_file_destroy(&file);
    qn_detailSeg[DETAIL_SQL].store(nullptr);
    return 0;
}
