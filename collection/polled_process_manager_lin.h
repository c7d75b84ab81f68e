// Processes followed from /proc: the refresh that brings a process snapshot up
// to date from /proc. Called by the data directory and the summaries for every
// intercepted process after the process tree filled its snapshot.
#pragma once

class ProcessSnapshot;

// Refreshes a snapshot from /proc; true only when a polled process's id was found reused.
bool qn_process_get_info(ProcessSnapshot& snapshot);
