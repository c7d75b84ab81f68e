// The JMX port server thread.
#pragma once

void qn_jmx_thread_stop();
