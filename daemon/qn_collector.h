// Start-up, shut-down and signals of the agent, and the collector loop.
// varnikd.cpp calls varnikd_main; the loop calls _process_pending_signals.
#pragma once

int varnikd_main(int argc, char** argv);
