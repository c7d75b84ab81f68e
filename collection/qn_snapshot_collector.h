// Sampling for the data files: the system snapshot of the whole host, and the
// polled-data and JMX results taken from the results store. Called by the
// collection thread for each data directory and by the summaries.
#pragma once

#include <vector>

#include "collection/snapshots.h"
#include "exchange/qn_tlv.h"

struct pd_results_t;
struct _jsonOutFile;
namespace agent_utils {
struct ifList;
}

// Fills a fresh snapshot with one sample of the host.
void qn_system_snapshot_collect(SystemSnapshot& snapshot);

// The system file's "NetworkDevice" member: every interface with an address;
// nothing when the host lists no interface. Returns the writer.
_jsonOutFile* qn_outputNetworkDataForSystemFile(_jsonOutFile* jout);
// One interface object of that member.
void qn_output_interface_for_system_file(_jsonOutFile* jout, const agent_utils::ifList& e);

// ---- Polled-data and JMX results.

// Takes every complete group out of the results store: script results to the
// first vector, JMX results to the second, in chain order; frees the results.
void qn_pd_and_jmx_collect(std::vector<PolledDataSnapshot>& polled, std::vector<JmxSnapshot>& jmx);
void _snapshot_add_polled_data(std::vector<PolledDataSnapshot>& polled, const pd_results_t* result);

// ---- The socket harvest, for the process tree each collect tick.

// Harvests the 100 slots of a SOCKETS payload into target.transactions; the
// caller holds the writer word (qn_sock_writer_collector). proc is the
// TrackProcess payload of the same process. True when all 100 slots are free
// afterwards.
bool qn_harvest_socks(ProcessSnapshot& target, qn_payload sockets, qn_payload proc);

// A slot's Unix seconds and microseconds as 100 ns units since 1601.
uint64_t _socket_time_adjust(qn_payload proc, uint64_t seconds, uint64_t microseconds);
