// Stand-in until qn_time_util lands.
#include "foundation/qn_time_util.h"

#include <cerrno>
#include <ctime>

void qn_sleep_ms(uint64_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // A signal does not shorten the sleep: go on with the time that was left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
