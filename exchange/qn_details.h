// The three detail rings ('S', 'T', 'U') the interception library fills with
// socket/file, SQL and URL events: their header layout and their start.
// Called by the feature bits (qn_shm_utils) and the ring readers.
#pragma once

#include <atomic>
#include <cstdint>

enum detailIdType { DETAIL_SOCKFILE = 1, DETAIL_SQL = 2, DETAIL_URL = 3 };

// Ring header words, from the segment base; record offsets count from QN_RING_DATA.
constexpr uint64_t QN_RING_KIND = 0x00;
constexpr uint64_t QN_RING_HEAD_OFF = 0x10;
constexpr uint64_t QN_RING_TAIL_OFF = 0x18;
constexpr uint64_t QN_RING_MIN_OFF = 0x20;
constexpr uint64_t QN_RING_MAX_OFF = 0x28;
constexpr uint64_t QN_RING_DATA = 0x30;
constexpr uint64_t QN_RING_MAX_DEFAULT = 0x1FFFA0;

// Bases of rings 1 to 3 (entry 0 unused); null while a ring is not attached.
// Filled by the main thread, read by the ring readers.
extern std::atomic<uint8_t*> qn_detailSeg[4];

// Attach or create ring n (1 to 3) with id letter `id` ('R' + n); true when attached.
int qn_details_start(int n, int id);
