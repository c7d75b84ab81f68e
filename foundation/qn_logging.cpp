// Minimal body until the full log lands: syslog only.
#include "foundation/qn_logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

void qn_log(int level, int /*throttle_s*/, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (level >= 2 && level <= 2) syslog(LOG_ERR, "%s", buf);
}

void qn_perror(const char* text) { qn_log(1, 0, "%s: %s", text, strerror(errno)); }

void qn_write_log(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog(LOG_INFO, "%s", buf);
    printf("%s\n", buf);
}

int qn_log_level_get() { return 2; }

void qn_init_logging(bool /*echo*/) {}
