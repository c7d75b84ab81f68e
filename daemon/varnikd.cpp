// Process entry of the agent. The start-up sequence itself lives in
// qn_collector.cpp so that the tests can link every piece of the daemon.
#include "daemon/qn_collector.h"

int main(int argc, char** argv) { return varnikd_main(argc, argv); }
