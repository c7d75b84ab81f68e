// Attach or create a detail ring; a new ring starts empty.
#include "exchange/qn_details.h"

#include "exchange/qn_shm_utils_common.h"

std::atomic<uint8_t*> qn_detailSeg[4];

namespace {

void reset_ring_header(uint8_t* base) {
    qn_be::put64(base + QN_RING_HEAD_OFF, 0);
    qn_be::put64(base + QN_RING_TAIL_OFF, 0);
    qn_be::put64(base + QN_RING_MIN_OFF, 0);
    qn_be::put64(base + QN_RING_MAX_OFF, QN_RING_MAX_DEFAULT);
}

}  // namespace

int qn_details_start(int n, int id) {
    if (n < DETAIL_SOCKFILE || n > DETAIL_URL) return 0;
    if (qn_detailSeg[n].load()) return 1;
    void* base = nullptr;
    int got = qn_shm_open_size(id, 1, &base, QN_SHM_DETAIL_SIZE);
    if (got == 2) reset_ring_header(static_cast<uint8_t*>(base));
    if (got) qn_detailSeg[n].store(static_cast<uint8_t*>(base));
    return qn_detailSeg[n].load() != nullptr;
}
