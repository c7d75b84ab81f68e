// Shared-segment basics: the big-endian accessor layer through which every
// field of a segment is read and written, attach-or-create of a segment, and
// the clock helpers. Used by the segment, record-chain and ring modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/time.h>

// Segment memory is written by other processes at any moment, and by anyone
// on the machine: a field is fetched once into a local, never through a
// struct laid over the memory. Aligned words use relaxed atomic accesses so
// the compiler cannot fetch them twice; other fields go through memcpy.
namespace qn_be {

inline bool aligned(const void* p, size_t n) { return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0; }

inline uint64_t get64(const void* p) {
    uint64_t v;
    if (aligned(p, 8)) v = __atomic_load_n(static_cast<const uint64_t*>(p), __ATOMIC_RELAXED);
    else std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint32_t get32(const void* p) {
    uint32_t v;
    if (aligned(p, 4)) v = __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
    else std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint16_t get16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline void put64(void* p, uint64_t v) {
    v = __builtin_bswap64(v);
    if (aligned(p, 8)) __atomic_store_n(static_cast<uint64_t*>(p), v, __ATOMIC_RELAXED);
    else std::memcpy(p, &v, 8);
}
inline void put32(void* p, uint32_t v) {
    v = __builtin_bswap32(v);
    if (aligned(p, 4)) __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELAXED);
    else std::memcpy(p, &v, 4);
}
inline void put16(void* p, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}
// Publishes a word after everything written before it (the closing type of a record).
inline void put64_release(void* p, uint64_t v) {
    __atomic_store_n(static_cast<uint64_t*>(p), __builtin_bswap64(v), __ATOMIC_RELEASE);
}
inline uint64_t get64_acquire(const void* p) {
    return __builtin_bswap64(__atomic_load_n(static_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE));
}
// Compare-and-swap on a naturally aligned word; false when the word is not aligned.
inline bool cas64(void* p, uint64_t expected, uint64_t desired) {
    if (!aligned(p, 8)) return false;
    uint64_t e = __builtin_bswap64(expected);
    return __atomic_compare_exchange_n(static_cast<uint64_t*>(p), &e, __builtin_bswap64(desired), false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline bool cas32(void* p, uint32_t expected, uint32_t desired) {
    if (!aligned(p, 4)) return false;
    uint32_t e = __builtin_bswap32(expected);
    return __atomic_compare_exchange_n(static_cast<uint32_t*>(p), &e, __builtin_bswap32(desired), false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace qn_be

// Segment ids, sizes and kind words.
constexpr uint32_t QN_SHM_KEY_BASE = 0xACD53100u;
constexpr size_t QN_SHM_TLV_SIZE = 0xA00000;     // segment 'X'
constexpr size_t QN_SHM_DETAIL_SIZE = 0x200000;  // rings 'S', 'T', 'U'
constexpr uint64_t QN_SHM_KIND_OTHER = 1;
constexpr uint64_t QN_SHM_KIND_TLV = 2;
constexpr uint64_t QN_SHM_KIND_DETAIL = 3;

// The System V key of the segment of a one-letter id: the id's byte or-ed
// with QN_SHM_KEY_BASE (negative as a key_t).
int32_t qn_shm_key(int id);

// The kind word a segment of this id carries (id 0 stands for 'R').
uint64_t qn_shm_kind_of(int id);

// Attach to or create the segment of a one-letter id; *out gets the base.
// 0 failed (also: an existing segment refused), 1 attached, 2 created.
// With create, a root agent replaces a refused segment that no process has
// attached (another user may have made it first to stop the agent).
int qn_shm_open_size(int id, int create, void** out, size_t size);
// Why the last open or creation of this thread failed; "" when none did.
const char* qn_shm_last_failure();
int qn_shm_get_addr_size(int id, int create, size_t size, void** out);

// Clock helpers.
uint64_t qn_get_ticks();                                   // microseconds per clock tick
int qn_current_time(uint64_t* out);                        // microseconds since 1601-01-01 UTC
int qn_msecs_to_timeval(uint64_t value, struct timeval* out);  // value: microseconds since 1601
int qn_get_tid();
int qn_refresh_tid();

// For tests: the microseconds per tick at a given clock-tick rate.
uint64_t qn_ticks_for_rate(long rate);
