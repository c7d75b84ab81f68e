// One sample of the whole host: identity, disks, processors, load, memory,
// swap, interfaces, uptime and the time since the agent's previous system
// sample. Called by the data directory and the summaries on the collection thread.
#pragma once

class SystemSnapshot;

// Fills a freshly constructed snapshot; a probe that fails leaves its fields as constructed.
void qn_system_snapshot_collect(SystemSnapshot& snap);
