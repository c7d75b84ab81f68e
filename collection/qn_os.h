// Operating-system probes: host figures, process and thread facts, and the
// System V key of a shared segment. Called by the snapshots and the segment code.
#pragma once

namespace agent_utils {

// Key of the segment with one-letter id `id`: its low byte or-ed with 0xACD53100.
int qn_os_ftok(int id);  // Stand-in until qn_os lands.

// Id of the calling thread.
int qn_os_get_threadID();  // Stand-in until qn_os lands.

}  // namespace agent_utils
