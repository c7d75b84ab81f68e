// The JMX port server: talks to the Java daemons over the port protocol and
// merges their bean lists. The collection thread moves the merged bean list
// into each data directory; the collector loop starts and refreshes the thread.
// The same thread chooses a Java runtime and launches one daemon per user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct port_thread_info_type;
struct StringSetType;

inline constexpr uint32_t PORT_MSG_IDENTIFY = 0x11111111;
inline constexpr uint32_t PORT_MSG_JMX_CONFIG = 0x11111112;
inline constexpr uint32_t PORT_MSG_JMX_VALUES = 0x11111113;
inline constexpr uint32_t PORT_MSG_BEAN_LIST_REQUEST = 0x11111114;
inline constexpr uint32_t PORT_MSG_BEAN_LIST = 0x11111115;
inline constexpr uint32_t PORT_MSG_STOP = 0x11111116;

void qn_jmx_thread_stop();
// dir ends with '/'; moves the merged bean list in as "jmx_bean_list" when one is present.
void qn_jmx_bean_list_get(const char* dir);
// Restarts the thread when info differs from what it runs with. info is read
// during the call only: the thread keeps a copy of its own.
void qn_jmx_thread_restart_if_needed(port_thread_info_type* info);
void qn_jmx_config_update();
// Asks the JMX thread for a bean-list collection (the "jmx_bean_list" event).
void qn_jmx_bean_list_request();

// ---- Java daemons (run on the JMX thread) -----------------------------------

// Marks daemons of unwanted users for stopping and launches the missing ones.
void _start_and_stop_jmx_clients(const StringSetType* users, const char* java);
// Users and java programs of the running Java processes; 0 when /proc cannot be listed.
int _os_get_java_info(StringSetType* users, StringSetType* javas);
// The java program to use (the fixed fallback when nothing else qualifies).
std::string _get_java_path(const StringSetType* javas);
// 1 when the path names a trusted java program of a supported version.
int _java_version_is_supported(const char* path);
// The wait status of the start, -1 when it cannot be started, -2 when the
// agent is not root and the user is not its own.
int _launch_jmx_daemon(const char* java, const char* user);
// The daemon's words: java, options, class path, main class and port option.
std::vector<std::string> _jmx_daemon_command(const char* java);
std::vector<std::string> _jmx_daemon_command_for(const char* java, const port_thread_info_type& info);
// 1 when the program and every directory above it are owned by root and
// writable by nobody else (a sticky directory counts as safe).
int _java_program_trusted(const char* path);

// ---- Test hooks --------------------------------------------------------------

using jmx_launcher_fn = int (*)(const char* java, const char* user);
// Replaces the daemon launcher (null restores _launch_jmx_daemon).
void _jmx_launcher_set(jmx_launcher_fn launcher);
// How long a message may stall and a placeholder may wait (0 restores 10 s and 120 s).
void _jmx_timing_set(int stall_ms, int placeholder_ms);
// The port thread's handling of one received message from a connection whose
// peer runs as peer_uid; used by the fuzz target without a thread or socket.
void _jmx_handle_message_for_test(uint32_t id, const char* payload, uint32_t length, long peer_uid);
