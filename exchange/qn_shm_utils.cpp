// Segment 'X' at start-up, the feature bits and the harvest-time word.
#include "exchange/qn_shm_utils.h"

#include "exchange/qn_details.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"

namespace {

uint8_t* segment_x() { return reinterpret_cast<uint8_t*>(qn_tlv_segment_get()); }

// The ring a detail feature asks the library to fill; 0 for the other features.
int ring_of(int feature) {
    switch (feature) {
    case FEATURE_SOCK_DETAIL: case FEATURE_FILE_DETAIL: return DETAIL_SOCKFILE;
    case FEATURE_URL_LOG: return DETAIL_URL;
    case FEATURE_SQL_LOG: return DETAIL_SQL;
    default: return 0;
    }
}

uint8_t* feature_word(int feature) {
    uint8_t* base = segment_x();
    if (!base || feature < 0 || feature / 64 > 3) return nullptr;
    return base + QN_CTL_FEATURE_WORDS + 8 * (feature / 64);
}

bool refused(int feature) { return feature == FEATURE_UNKNOWN || feature == FEATURE_MAX || feature < 0; }

}  // namespace

int qn_shm_init(int create) { return qn_tlv_init(create) != nullptr; }

int qn_setFeatureBit(int feature, int on) {
    uint8_t* word = feature_word(feature);
    if (!word) return 0;
    uint64_t bit = 1ull << (feature % 64);
    uint64_t v = qn_be::get64(word);
    qn_be::put64(word, on ? (v | bit) : (v & ~bit));
    return 1;
}

int qn_testFeatureBit(int feature) {
    uint8_t* word = feature_word(feature);
    if (!word) return 0;
    return (qn_be::get64(word) >> (feature % 64)) & 1;
}

int qn_control_set_enabled(int feature, int on) {
    if (refused(feature)) return 0;
    int ring = ring_of(feature);
    if (!ring) return qn_setFeatureBit(feature, on);
    bool ring_exists = qn_detailSeg[ring].load() != nullptr;
    if (on && !ring_exists) ring_exists = qn_details_start(ring, 'R' + ring);
    bool written = qn_setFeatureBit(feature, on);
    return written && ring_exists;
}

int qn_control_is_enabled(int feature) {
    if (refused(feature)) return 0;
    int ring = ring_of(feature);
    if (!ring) return qn_testFeatureBit(feature);
    if (!qn_testFeatureBit(feature)) return 0;
    if (qn_detailSeg[ring].load()) return 1;
    return qn_details_start(ring, 'R' + ring);
}

int qn_shm_flag_tsc_no_good() { return qn_control_is_enabled(FEATURE_TSC_NO_GOOD); }
int qn_shm_flag_svc_verbose() { return qn_control_is_enabled(FEATURE_SVC_VERBOSE); }

void* qn_lastAgentShmHarvestTimeAddr() {
    uint8_t* base = segment_x();
    return base ? base + QN_CTL_HARVEST_TIME : nullptr;
}

void qn_control_apply_settings(bool socket_details, bool file_details, bool log_url, bool log_sql) {
    qn_control_set_enabled(FEATURE_FILE_IGNORE, 0);
    qn_control_set_enabled(FEATURE_FILE_DETAIL, file_details);
    qn_control_set_enabled(FEATURE_SOCK_DETAIL, socket_details);
    qn_control_set_enabled(FEATURE_URL_LOG, log_url);
    qn_control_set_enabled(FEATURE_SQL_LOG, log_sql);
}

void qn_control_apply_debug_level(int debug_level) {
    qn_control_set_enabled(FEATURE_SVC_VERBOSE, debug_level & 1);
    qn_control_set_enabled(FEATURE_LIB_VERBOSE, (debug_level >> 1) & 1);
}
