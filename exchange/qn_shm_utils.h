// Segment 'X' at start-up and its control block: the feature bits through
// which the agent steers the interception library and switches the detail
// rings on, and the harvest-time word. Called by start-up, the settings read,
// the configuration request, the clock check and the system snapshot.
#pragma once

#include <cstdint>

enum controlFeatureType {
    FEATURE_UNKNOWN = 0,
    FEATURE_SVC_VERBOSE = 1,
    FEATURE_LIB_VERBOSE = 2,
    FEATURE_FILE_IGNORE = 3,
    FEATURE_TSC_NO_GOOD = 4,
    FEATURE_SOCK_DETAIL = 5,
    FEATURE_FILE_DETAIL = 6,
    FEATURE_URL_LOG = 7,
    FEATURE_SQL_LOG = 8,
    FEATURE_MAX = 9,
};

// Control block words, from the base of segment 'X'.
constexpr uint64_t QN_CTL_FEATURE_WORDS = 0x08;  // four words
constexpr uint64_t QN_CTL_HARVEST_TIME = 0x28;
constexpr uint64_t QN_CTL_LAST_DEFRAG = 0x30;
constexpr uint64_t QN_CTL_FAIL_COUNT = 0x38;
constexpr uint64_t QN_CTL_FAIL_TIME = 0x40;
constexpr uint64_t QN_CTL_FAIL_LEN = 0x48;
constexpr uint64_t QN_CTL_CREATE_COUNT = 0x50;
constexpr uint64_t QN_CTL_PROC_CREATE_COUNT = 0x58;

// Make segment 'X' available: attach, or with create also create and lay it out.
int qn_shm_init(int create);

int qn_control_set_enabled(int feature, int on);
int qn_control_is_enabled(int feature);
int qn_setFeatureBit(int feature, int on);
int qn_testFeatureBit(int feature);
int qn_shm_flag_tsc_no_good();
int qn_shm_flag_svc_verbose();

// Address of the big-endian lastAgentShmHarvestTime word (read and write it
// with qn_be::get64/put64), or null while segment 'X' is not attached.
void* qn_lastAgentShmHarvestTimeAddr();

// What every read of the agent settings writes: feature 3 cleared, then 6, 5, 7, 8.
void qn_control_apply_settings(bool socket_details, bool file_details, bool log_url, bool log_sql);
// What every configuration request and script download writes: features 1 and 2
// from the two low bits of the debug level.
void qn_control_apply_debug_level(int debug_level);
