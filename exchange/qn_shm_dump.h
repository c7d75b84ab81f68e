// Dump of the shared-memory segment (-x shmem).
#pragma once

#include <cstdio>

void qn_shmem_dump(FILE* stream, int argc, char** argv);
