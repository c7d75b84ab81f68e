#include "exchange/qn_shm_dump.h"

// Stand-in until exchange/qn_shm_dump lands.
void qn_shmem_dump(FILE* /*stream*/, int /*argc*/, char** /*argv*/) {}
