// Polled-data configuration and its scheduler.
#pragma once

void pd_config_process(char* text);
void pd_stop();
