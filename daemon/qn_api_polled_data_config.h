// Pull of the polled-data configuration from the platform.
#pragma once

struct collect_config;

int qn_get_polled_config(char** out, const collect_config& cfg);
