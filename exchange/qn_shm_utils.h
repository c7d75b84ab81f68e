// Shared-memory segments with the interception library: attach or create,
// feature bits and the clock helpers. Called by start-up, the settings
// loader, the probes and the collection thread.
#pragma once

#include <cstdint>

int qn_control_set_enabled(int feature, int on);
uint64_t qn_get_ticks();
