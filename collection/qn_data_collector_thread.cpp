// Stand-in until qn_data_collector_thread lands: an iteration is a short sleep,
// so a stop waits no longer than that.
#include "collection/qn_data_collector_thread.h"

#include "foundation/qn_time_util.h"

namespace {
constexpr uint64_t kIdleIterationMs = 100;
}

DataCollectorThread::DataCollectorThread() = default;

DataCollectorThread::~DataCollectorThread() = default;

void DataCollectorThread::run_once() { qn_sleep_ms(kIdleIterationMs); }
