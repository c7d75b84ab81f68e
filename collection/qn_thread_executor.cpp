#include "collection/qn_thread_executor.h"

// Stand-in until collection/qn_thread_executor lands: no collection thread yet.
ThreadExecutor g_thread_executor;
void ThreadExecutor::start() {}
void ThreadExecutor::stop() {}
