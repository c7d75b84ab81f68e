// The collection thread's worker body, made by DataCollectorThreadFactory and driven
// by g_thread_executor: one call of run_once() is one iteration of the collection cycle.
// Stand-in until qn_data_collector_thread lands.
#pragma once

#include "collection/qn_thread_executor.h"

class DataCollectorThread : public Thread {
public:
    DataCollectorThread();
    ~DataCollectorThread() override;
    void run_once() override;
};
