// Harvests an FNAMES payload made of the input, as a hostile library could
// leave it, twice (the second sees what the first consumed), then hands the
// waiting monitor and rename copies to a snapshot.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "collection/snapshots.h"
#include "exchange/qn_files_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool pattern = (qn_monitor_config("a|b"), true);
    (void)pattern;
    if (size && (data[0] & 1)) qn_monitor_output_start();
    std::vector<uint8_t> payload(data, data + size);
    const qn_payload view{payload.data(), payload.size()};
    ProcessSnapshot snapshot;
    qn_harvest_filenames(snapshot.files, view, true, 1);
    qn_harvest_filenames(snapshot.files, view, false, 1);
    qn_populate_file_monitor(snapshot);
    return 0;
}
