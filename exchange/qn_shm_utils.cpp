#include "exchange/qn_shm_utils.h"

// Stand-in until exchange/qn_shm_utils lands: nothing to attach, creation succeeds.
bool qn_shm_init(int create) { return create != 0; }
