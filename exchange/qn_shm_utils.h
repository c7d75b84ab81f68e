// The shared-memory segments shared with the interception library: attach or
// create them. Called by start-up.
#pragma once

bool qn_shm_init(int create);
