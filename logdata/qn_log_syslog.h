// The syslog listener: one thread per syslog source receives datagrams on the
// source's UDP port and writes each message as an event into a log upload
// file of its own, published at every full minute. Started by start_log_threads.
#pragma once

#include <cstdint>

void* qn_log_syslog_thread(void* source);

// The listening port of a source text: a decimal number from 1 to 65535, else 5140.
int qn_log_syslog_port(const char* text);

// Tests only: the IPv4 address (host order) the listener binds; all interfaces by default.
extern uint32_t g_syslog_listen_address;
