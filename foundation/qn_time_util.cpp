#include "foundation/qn_time_util.h"

#include <cerrno>
#include <ctime>

// Stand-in until foundation/qn_time_util lands.
void qn_sleep_ms(uint64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}
