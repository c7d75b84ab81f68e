// The local test configuration /etc/varnik/varnik_test.conf: a tester's own
// log and polled-data configuration files in place of the platform's. Read at
// start-up and at every SIGUSR2; read on the main thread only.
#pragma once

void qn_test_config_init();
// The same read from another file; the whole-file tests use it.
void qn_test_config_init_from(const char* path);
// The configured paths, or NULL.
const char* qn_test_config_log_get();
const char* qn_test_config_pd_get();
