#include "exchange/qn_shm_utils.h"

#include <unistd.h>

// Stand-in until qn_shm_utils lands.
int qn_control_set_enabled(int /*feature*/, int /*on*/) { return 0; }

// Stand-in until qn_shm_utils lands.
uint64_t qn_get_ticks() {
    static const uint64_t us = [] {
        long hz = sysconf(_SC_CLK_TCK);
        return hz == 100 ? 10000u : hz == 1000 ? 1000u : 100u;
    }();
    return us;
}
