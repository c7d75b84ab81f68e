// The local test configuration /etc/varnik/varnik_test.conf.
#pragma once

void qn_test_config_init();
const char* qn_test_config_log_get();
