#include "polled/qn_port_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <regex.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include "collection/qn_os.h"
#include "daemon/qn_collection_path.h"
#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_strset.h"
#include "foundation/qn_utils.h"
#include "platform/plat_file.h"
#include "platform/plat_peer.h"
#include "platform/plat_process.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_common.h"

namespace {

enum TriggerCode : uint8_t {
    REQ_NONE = 0,
    REQ_CONFIG_UPDATE = 1,
    REQ_BEAN_LIST = 2,
    REQ_STOP = 3,
    REQ_CLIENT_READY = 4,
};

enum SendFlag : uint32_t { SEND_CONFIG = 1, SEND_BEAN_LIST_REQUEST = 2, SEND_STOP = 4 };
constexpr int32_t kJmxClient = 1;
constexpr const char* kJmxClientName = "JMX Client";
constexpr const char* kAgentGroup = "varnik";
constexpr int kDefaultPlaceholderMs = 120000;

// Any local user can connect: connections that have not identified, and the
// connections of one uid, are bounded, so nobody can take the agent's
// descriptors (uploads need them too) or its port thread.
constexpr size_t kMaxUnidentified = 32;
constexpr size_t kMaxConnectionsPerUid = 8;
constexpr int kAcceptsPerTurn = 16;
// Out of descriptors: the listening socket rests this long before the next accept.
constexpr int kAcceptPauseMs = 1000;

using Clock = std::chrono::steady_clock;

struct port_client_type {
    int32_t client_socket = -1;  // -1: a placeholder (launched, not yet connected)
    int32_t client_type = 0;
    int32_t client_pid = 0;
    std::string client_user;
    uint32_t send_flags = 0;
    JsonTree bean_list;
    long peer_uid = -1;      // what the kernel says the peer runs as
    Clock::time_point born;  // when a placeholder was put in
    MessageReader reader;              // the message being received
    Clock::time_point message_began;   // when its first byte came
    Clock::time_point last_active;     // the connection's last message or byte
};

// Only the JMX thread touches these.
std::list<port_client_type> g_jmx_clients;  // newest first
port_thread_info_type g_jmx_info;
int g_waitingForBeanListResponses = 0;
int g_listen_socket = -1;
Clock::time_point g_accept_resume;  // the listening socket rests until then
Clock::time_point g_last_out_of_descriptors;  // the last accept that found none
bool g_out_of_descriptors = false;            // since then within the episode's span
bool g_over_bound = false;          // likewise for the connection bounds

// The main thread starts and joins the thread.
bool g_jmx_running = false;
pthread_t g_jmx_thread;

// Written by every thread that triggers; the mutex keeps a writer from using a
// descriptor the ending thread has just closed (and the system reused).
std::mutex g_trigger_mutex;
int g_jmx_trigger_pipe[2] = {-1, -1};

std::atomic<int> g_stall_ms{kMessageStallMs};
std::atomic<int> g_placeholder_ms{kDefaultPlaceholderMs};
std::atomic<jmx_launcher_fn> g_launcher{nullptr};

bool is_unix_address(const port_thread_info_type& info) { return info.listen_address.ss_family == AF_UNIX; }

const char* unix_path(const port_thread_info_type& info) {
    return reinterpret_cast<const sockaddr_un&>(info.listen_address).sun_path;
}

void _request_queue(uint8_t code) {
    qn_log(4, 0, "_request_queue(): %d", code);
    std::lock_guard lock(g_trigger_mutex);
    if (g_jmx_trigger_pipe[1] < 0 || write(g_jmx_trigger_pipe[1], &code, 1) != 1)
        qn_log(2, 0, "Could not trigger send of outgoing port messages");
}

uint8_t _request_dequeue() {
    uint8_t code = REQ_NONE;
    if (read(g_jmx_trigger_pipe[0], &code, 1) != 1) {
        qn_log(2, 0, "Could not reset trigger that sends ougoing port messages");
        return REQ_NONE;
    }
    qn_log(4, 0, "_request_dequeue(): %d", code);
    return code;
}

// ---- Set-up ------------------------------------------------------------------

void set_tcp_options(int fd) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        qn_log(2, 0, "setsockopt(SO_REUSEADDR), %d", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        if (errno == EINVAL || errno == ENOPROTOOPT)
            qn_log(2, 0, "SO_REUSEPORT is not supported by this kernel, %d", errno);
        else
            qn_log(2, 0, "setsockopt(SO_REUSEPORT), %d", errno);
    }
}

// The listening socket, or -1: a port that cannot be bound is reported once
// and no daemon is launched, since none could ever connect.
int open_listen_socket(const port_thread_info_type& info) {
    if (is_unix_address(info)) unlink(unix_path(info));
    const int fd = socket(info.listen_address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        qn_log(2, 0, "socket failed, %d", errno);
        return -1;
    }
    if (!is_unix_address(info)) set_tcp_options(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&info.listen_address), info.listen_address_length) != 0) {
        qn_log(2, 0, "bind, %d", errno);
        close(fd);
        return -1;
    }
    // Daemons of every user connect to the Unix-domain socket; who they are is
    // checked from their credentials, not from the socket's mode.
    if (is_unix_address(info) && chmod(unix_path(info), 0666) != 0) qn_log(2, 0, "chmod of %s, %d", unix_path(info), errno);
    if (listen(fd, 10) != 0) {
        qn_log(2, 0, "listen, %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool open_trigger_pipe() {
    int fds[2];
    if (pipe(fds) != 0) {
        qn_log(2, 0, "pipe failed");
        return false;
    }
    for (int fd : fds) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) qn_log(2, 0, "set CLOEXEC failed");
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) qn_log(2, 0, "set NONBLOCK failed");
    }
    std::lock_guard lock(g_trigger_mutex);
    g_jmx_trigger_pipe[0] = fds[0];
    g_jmx_trigger_pipe[1] = fds[1];
    return true;
}

void close_trigger_pipe() {
    std::lock_guard lock(g_trigger_mutex);
    for (int& fd : g_jmx_trigger_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// ---- The client chain ---------------------------------------------------------

using ClientIt = std::list<port_client_type>::iterator;

ClientIt find_client(int fd) {
    return std::find_if(g_jmx_clients.begin(), g_jmx_clients.end(),
                        [fd](const port_client_type& c) { return c.client_socket == fd; });
}

void write_merged_bean_list();

// Complete when every JMX client (placeholders too) holds a bean list.
void finish_bean_list_collection_if_complete() {
    if (!g_waitingForBeanListResponses) return;
    for (const port_client_type& c : g_jmx_clients)
        if (c.client_type == kJmxClient && !c.bean_list) return;
    write_merged_bean_list();
    g_waitingForBeanListResponses = 0;
    _request_queue(REQ_CONFIG_UPDATE);
}

ClientIt drop_client(ClientIt it) {
    if (it->client_socket >= 0) close(it->client_socket);
    it = g_jmx_clients.erase(it);
    finish_bean_list_collection_if_complete();
    return it;
}

bool unidentified(const port_client_type& c) { return c.client_socket >= 0 && c.client_type != kJmxClient; }

// Drops the unidentified connection (of the uid, or of any uid for -2) idle
// for the longest; one in the middle of a message only when none is idle.
// False when there is none.
constexpr long kAnyUid = -2;
bool drop_oldest_unidentified(long uid) {
    auto oldest = g_jmx_clients.end();
    for (auto it = g_jmx_clients.begin(); it != g_jmx_clients.end(); ++it) {
        if (!unidentified(*it) || (uid != kAnyUid && it->peer_uid != uid)) continue;
        if (oldest == g_jmx_clients.end()) {
            oldest = it;
            continue;
        }
        const bool idle = !it->reader.started(), oldest_idle = !oldest->reader.started();
        if ((idle && !oldest_idle) || (idle == oldest_idle && it->last_active < oldest->last_active)) oldest = it;
    }
    if (oldest == g_jmx_clients.end()) return false;
    drop_client(oldest);
    return true;
}

size_t count_clients(long uid) {
    return static_cast<size_t>(std::count_if(g_jmx_clients.begin(), g_jmx_clients.end(), [&](const port_client_type& c) {
        return c.client_socket >= 0 && (uid == kAnyUid ? unidentified(c) : c.peer_uid == uid);
    }));
}

void note_over_bound(long uid) {
    if (g_over_bound) return;
    g_over_bound = true;
    qn_log(3, 0, "JMX port: too many connections (now from uid %ld); the oldest idle unidentified ones are dropped",
           uid);
}

// A new connection within the bounds: the uid's own oldest idle unidentified
// connection makes room for it, then the oldest idle unidentified of all.
void admit(int fd) {
    port_client_type client;
    client.client_socket = fd;
    client.peer_uid = plat::socket_peer_uid(fd);
    client.last_active = Clock::now();
    bool bounded = false;
    if (count_clients(client.peer_uid) >= kMaxConnectionsPerUid) {
        bounded = true;
        note_over_bound(client.peer_uid);
        if (!drop_oldest_unidentified(client.peer_uid)) {
            close(fd);
            return;
        }
    }
    if (count_clients(kAnyUid) >= kMaxUnidentified) {
        bounded = true;
        note_over_bound(client.peer_uid);
        drop_oldest_unidentified(kAnyUid);
    }
    if (!bounded) g_over_bound = false;
    g_jmx_clients.push_front(std::move(client));
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Accepting again at once would fail again at once: the listening socket
// rests a moment. One log line for an episode: shortages less than a minute
// apart belong to the same one.
constexpr auto kOutOfDescriptorsEpisode = std::chrono::seconds(60);
void pause_accepting(int error) {
    const auto now = Clock::now();
    if (!g_out_of_descriptors || now - g_last_out_of_descriptors >= kOutOfDescriptorsEpisode)
        qn_log(2, 0, "accept failed, %d: out of descriptors; not accepting connections for %d ms at a time", error,
               kAcceptPauseMs);
    g_out_of_descriptors = true;
    g_last_out_of_descriptors = now;
    g_accept_resume = now + std::chrono::milliseconds(kAcceptPauseMs);
}

bool accepting() { return g_listen_socket >= 0 && Clock::now() >= g_accept_resume; }

void accept_clients() {
    for (int n = 0; n < kAcceptsPerTurn; ++n) {
        const int fd = accept4(g_listen_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            if (out_of_descriptors(errno)) {
                pause_accepting(errno);
                return;
            }
            qn_log(2, 0, "accept failed");
            continue;  // a connection that went away before it was taken
        }
        admit(fd);
    }
}

void expire_placeholders() {
    const auto limit = std::chrono::milliseconds(g_placeholder_ms.load());
    const auto now = Clock::now();
    for (auto it = g_jmx_clients.begin(); it != g_jmx_clients.end();) {
        if (it->client_socket < 0 && now - it->born >= limit) {
            qn_log(3, 0, "JMX daemon for user %s did not connect within %lld s, no longer waiting for it",
                   it->client_user.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
            it = drop_client(it);
        } else {
            ++it;
        }
    }
}

// Milliseconds from now until the time point, within [0, 1 h], plus one so
// the wake-up comes after it.
int ms_until(Clock::time_point when, Clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 3600000)) + 1;
}

// Milliseconds until the next placeholder expires, message is given up or the
// listening socket wakes; -1 without any.
int poll_timeout_ms() {
    int timeout = -1;
    const auto now = Clock::now();
    const auto earlier = [&](Clock::time_point when) {
        const int ms = ms_until(when, now);
        if (timeout < 0 || ms < timeout) timeout = ms;
    };
    for (const port_client_type& c : g_jmx_clients) {
        if (c.client_socket < 0) earlier(c.born + std::chrono::milliseconds(g_placeholder_ms.load()));
        else if (c.reader.started()) earlier(c.message_began + std::chrono::milliseconds(g_stall_ms.load()));
    }
    if (g_listen_socket >= 0 && !accepting()) earlier(g_accept_resume);
    return timeout;
}

// A message must arrive whole within the limit of its first byte, however
// its bytes trickle in.
void expire_slow_messages() {
    const auto limit = std::chrono::milliseconds(g_stall_ms.load());
    const auto now = Clock::now();
    for (auto it = g_jmx_clients.begin(); it != g_jmx_clients.end();) {
        if (it->client_socket >= 0 && it->reader.started() && now - it->message_began >= limit) {
            it->reader.log_interrupted();
            qn_log(2, 0, "failed to receive message");
            it = drop_client(it);
        } else {
            ++it;
        }
    }
}

// ---- Members of client payloads --------------------------------------------------

JsonNode* member_of_type(JsonNode* object, const char* key, int tag) {
    if (!object || object->tag != JSON_OBJECT) return nullptr;
    JsonNode* m = qn_json_find_member(object, key);
    return m && m->tag == tag ? m : nullptr;
}

// A received number in the range of T; NaN and values beyond it are clamped,
// since converting them as they are is undefined.
template <class T>
T number_as(const JsonNode* n) {
    const double v = n->number_;
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

std::string payload_text(const MessageType& m) {
    if (!m.payload) return {};
    return std::string(m.payload, strnlen(m.payload, m.payload_length));
}

long uid_of_user(const std::string& user) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return -1;
    return static_cast<long>(found->pw_uid);
}

// A connection speaks for a user only when its peer runs as that user or root.
bool peer_may_speak_for(const port_client_type& client, const std::string& user) {
    if (client.peer_uid == 0) return true;
    return client.peer_uid >= 0 && !user.empty() && uid_of_user(user) == client.peer_uid;
}

void handle_identify(port_client_type& client, const std::string& text) {
    if (!qn_json_validate(text.c_str())) {
        qn_log(2, 0, "json validate of id port client failed");
        return;
    }
    JsonTree tree(qn_json_decode(text.c_str()));
    const JsonNode* name = member_of_type(tree.get(), "clientname", JSON_STRING);
    const JsonNode* user = member_of_type(tree.get(), "user", JSON_STRING);
    const JsonNode* pid = member_of_type(tree.get(), "pid", JSON_STRING);
    if (!name || strcmp(name->string_, kJmxClientName) != 0) return;
    const std::string claimed = user ? user->string_ : "";
    if (!peer_may_speak_for(client, claimed)) {
        qn_log(2, 0, "port client claiming user %s runs as uid %ld, not identified", claimed.c_str(),
               client.peer_uid);
        return;
    }
    client.client_type = kJmxClient;
    client.client_user = claimed;
    if (pid) client.client_pid = static_cast<int32_t>(strtol(pid->string_, nullptr, 10));
    g_jmx_clients.remove_if([&](const port_client_type& c) {
        return c.client_socket < 0 && c.client_type == kJmxClient && c.client_user == claimed;
    });
    client.send_flags |= g_waitingForBeanListResponses ? SEND_CONFIG | SEND_BEAN_LIST_REQUEST : SEND_CONFIG;
    _request_queue(REQ_CLIENT_READY);
}

// A daemon reads for its own user: what it sends counts only for that user's commands.
bool command_of_user(const char* name, const std::string& user) {
    for (const _pd_cmds_t* cmd = pd_config_jmx_get(); cmd; cmd = cmd->sched_next)
        if (cmd->name == name && cmd->username == user) return true;
    return false;
}

void store_jmx_value(JsonNode* element, const std::string& user) {
    JsonNode* name = member_of_type(element, "name", JSON_STRING);
    JsonNode* groupid = member_of_type(element, "groupid", JSON_NUMBER);
    JsonNode* output = member_of_type(element, "output", JSON_STRING);
    JsonNode* error = member_of_type(element, "errorCode", JSON_NUMBER);
    JsonNode* millis = member_of_type(element, "millisSince1970", JSON_NUMBER);
    JsonNode* pid = member_of_type(element, "pid", JSON_NUMBER);
    JsonNode* vm = member_of_type(element, "virtualMachineName", JSON_STRING);
    if (!name || !groupid || !output || !error || !millis || !pid || !vm) {
        qn_log(2, 0, "error: missing data, %p, %p, %p, %p, %p, %p, %p", static_cast<void*>(name),
               static_cast<void*>(groupid), static_cast<void*>(output), static_cast<void*>(error),
               static_cast<void*>(millis), static_cast<void*>(pid), static_cast<void*>(vm));
        return;
    }
    if (!command_of_user(name->string_, user)) {
        qn_log(2, 0, "JMX value for %s refused: not a JMX command of user %s", name->string_, user.c_str());
        return;
    }
    const uint64_t ms = number_as<uint64_t>(millis);
    timeval when{};
    when.tv_sec = static_cast<time_t>(ms / 1000);
    when.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (!pd_results_process(name->string_, number_as<uint64_t>(groupid), output->string_, number_as<int32_t>(error),
                            &when, number_as<int32_t>(pid), vm->string_, true))
        qn_log(2, 0, "failed to add jmx results to pd_results list");
}

void handle_values(const port_client_type& client, const std::string& text) {
    if (!qn_json_validate(text.c_str())) {
        qn_log(2, 0, "json validate of received JMX values failed");
        return;
    }
    JsonTree tree(qn_json_decode(text.c_str()));
    if (!tree) {
        qn_log(2, 0, "json decode of received JMX values failed");
        return;
    }
    if (tree->tag != JSON_ARRAY) return;
    for (JsonNode* e = tree->head; e; e = e->next) store_jmx_value(e, client.client_user);
}

void handle_bean_list(port_client_type& client, const std::string& text) {
    if (!qn_json_validate(text.c_str())) {
        qn_log(2, 0, "json validate of received JMX Bean List failed");
        return;
    }
    JsonTree tree(qn_json_decode(text.c_str()));
    if (!tree) qn_log(2, 0, "json decode of received JMX Bean List failed");
    client.bean_list = std::move(tree);
    finish_bean_list_collection_if_complete();
}

// Values and bean lists count only from identified JMX clients; anything
// else is dropped as an unknown message, so nobody can inject results.
bool message_allowed(const port_client_type& client, uint32_t id) {
    if (id == PORT_MSG_IDENTIFY) return true;
    if (id == PORT_MSG_JMX_VALUES || id == PORT_MSG_BEAN_LIST) return client.client_type == kJmxClient;
    return false;
}

// False when the client was dropped.
bool handle_message(ClientIt it, const MessageType& message) {
    if (!message_allowed(*it, message.message_id)) {
        qn_log(2, 0, "Received message with unknown message id");
        drop_client(it);
        return false;
    }
    const std::string text = payload_text(message);
    switch (message.message_id) {
    case PORT_MSG_IDENTIFY: handle_identify(*it, text); break;
    case PORT_MSG_JMX_VALUES: handle_values(*it, text); break;
    case PORT_MSG_BEAN_LIST: handle_bean_list(*it, text); break;
    default: break;
    }
    return true;
}

// Takes what has arrived; a complete message is handled at once.
void receive_from(ClientIt it) {
    const bool was_started = it->reader.started();
    const MessageReader::State state = it->reader.read_from(it->client_socket);
    it->last_active = Clock::now();
    if (state == MessageReader::State::Failed) {
        qn_log(2, 0, "failed to receive message");
        drop_client(it);
        return;
    }
    if (state == MessageReader::State::Partial) {
        if (!was_started && it->reader.started()) it->message_began = it->last_active;
        return;
    }
    MessagePtr message = it->reader.take();
    handle_message(it, *message);
}

// ---- Files -----------------------------------------------------------------------

void write_bean_object(_jsonOutFile* out, JsonNode* object) {
    JsonNode* name = member_of_type(object, "name", JSON_STRING);
    JsonNode* attributes = member_of_type(object, "attributes", JSON_ARRAY);
    if (!name || !attributes) return;
    qn_jsonObjectOpen(out);
    qn_jsonNamedEscapeStringValue(out, "name", name->string_);
    qn_jsonMemberName(out, "attributes");
    qn_jsonArrayOpen(out);
    for (JsonNode* a = attributes->head; a; a = a->next)
        if (a->tag == JSON_STRING) qn_jsonEscapeStringValue(out, a->string_);
    qn_jsonArrayClose(out);
    qn_jsonObjectClose(out);
}

// A process that the daemon says belongs to another user than its own is left out.
void write_bean_process(_jsonOutFile* out, JsonNode* process, const std::string& client_user) {
    JsonNode* name = member_of_type(process, "process", JSON_STRING);
    JsonNode* objects = member_of_type(process, "objects", JSON_ARRAY);
    if (!name || !objects) return;
    JsonNode* pid = member_of_type(process, "pid", JSON_STRING);
    JsonNode* user = member_of_type(process, "user", JSON_STRING);
    if (user && client_user != user->string_) {
        qn_log(2, 0, "JMX bean list entry of user %s from the daemon of user %s left out", user->string_,
               client_user.c_str());
        return;
    }
    qn_jsonObjectOpen(out);
    qn_jsonNamedEscapeStringValue(out, "process", name->string_);
    // Escaped too: the text comes from another user's program.
    if (pid) qn_jsonNamedEscapeStringValue(out, "pid", pid->string_);
    if (user) qn_jsonNamedEscapeStringValue(out, "user", user->string_);
    qn_jsonMemberName(out, "objects");
    qn_jsonArrayOpen(out);
    for (JsonNode* o = objects->head; o; o = o->next) write_bean_object(out, o);
    qn_jsonArrayClose(out);
    qn_jsonObjectClose(out);
}

// The directory that holds path (the data directory), opened as root named
// it; the files in it are then reached through this descriptor only.
plat::Fd open_parent_dir(const std::string& path, std::string& name) {
    const size_t slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return plat::Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void give_agent_group(int fd) {
    group entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(kAgentGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0)
        qn_log(3, 0, "Cannot give a JMX file the group %s, %d", kAgentGroup, errno);
    fchmod(fd, 0640);
}

// A file made anew in a directory that members of varnik may write: never
// through a link or an existing file; whatever lies under the name is removed
// first. Mode 0640, group varnik. -1 on failure.
int create_agent_file_at(int dir_fd, const char* name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
            give_agent_group(fd);
            return fd;
        }
        if (errno != EEXIST || unlinkat(dir_fd, name, 0) != 0) return -1;
    }
    return -1;
}

void write_bean_processes(_jsonOutFile* out) {
    qn_jsonOutfilePrettyPrint(out, 1);
    qn_jsonOutfileUseQuotes(out, 1);
    qn_jsonArrayOpen(out);
    for (port_client_type& c : g_jmx_clients) {
        if (!c.bean_list || c.bean_list->tag != JSON_ARRAY) continue;
        for (JsonNode* p = c.bean_list->head; p; p = p->next) write_bean_process(out, p, c.client_user);
    }
    qn_jsonArrayClose(out);
}

// Written as name.tmp, then renamed over the name: both in the data directory,
// through its descriptor.
void write_merged_bean_list() {
    std::string name;
    const plat::Fd dir = open_parent_dir(g_jmx_info.jmx_bean_list_file, name);
    const std::string temp = name + ".tmp";
    const std::string temp_path = std::string(g_jmx_info.jmx_bean_list_file) + ".tmp";
    const plat::Fd fd(dir.ok() ? create_agent_file_at(dir.get(), temp.c_str()) : -1);
    JsonOutfile out(fd.ok() ? qn_jsonOutfileFromFileDesc(fd.get()) : nullptr);
    if (!out) {
        qn_log(2, 0, "Couldn't open %s to output JMX Bean List", temp_path.c_str());
    } else {
        write_bean_processes(out.get());
        if (qn_closeJsonOutfile(out) != 0) {
            unlinkat(dir.get(), temp.c_str(), 0);
        } else if (renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
            qn_log(2, 0, "Couldn't rename %s to %s", temp_path.c_str(), g_jmx_info.jmx_bean_list_file);
            unlinkat(dir.get(), temp.c_str(), 0);
        }
    }
    for (port_client_type& c : g_jmx_clients) c.bean_list.reset();
}

void write_command(_jsonOutFile* out, const _pd_cmds_t& cmd) {
    qn_jsonObjectOpen(out);
    qn_jsonNamedEscapeStringValue(out, "name", cmd.name.c_str());
    qn_jsonNamedU64Value(out, "groupid", cmd.groupid);
    qn_jsonNamedU64Value(out, "interval", cmd.interval_s);
    qn_jsonNamedEscapeStringValue(out, "process", cmd.jmx_process.c_str());
    qn_jsonNamedEscapeStringValue(out, "object", cmd.jmx_object.c_str());
    qn_jsonNamedEscapeStringValue(out, "attribute", cmd.jmx_attribute.c_str());
    const std::pair<const char*, const std::string*> optional[] = {
        {"subattribute", &cmd.jmx_subattribute},
        {"warnthreshold", &cmd.warnthreshold},
        {"critthreshold", &cmd.critthreshold},
    };
    for (const auto& [key, value] : optional)
        if (!value->empty()) qn_jsonNamedEscapeStringValue(out, key, value->c_str());
    qn_jsonObjectClose(out);
}

bool write_config_document(int fd, const char* path, const std::string& user) {
    JsonOutfile out(qn_jsonOutfileFromFileDesc(fd));
    if (!out) {
        qn_log(2, 0, "Couldn't create file %s", path);
        return false;
    }
    qn_jsonOutfilePrettyPrint(out.get(), 1);
    qn_jsonOutfileUseQuotes(out.get(), 1);
    qn_jsonObjectOpen(out.get());
    qn_jsonMemberName(out.get(), "commands");
    qn_jsonArrayOpen(out.get());
    for (const _pd_cmds_t* cmd = pd_config_jmx_get(); cmd; cmd = cmd->sched_next)
        if (cmd->username == user) write_command(out.get(), *cmd);
    qn_jsonArrayClose(out.get());
    qn_jsonObjectClose(out.get());
    return qn_closeJsonOutfile(out) == 0;
}

// The document with one NUL byte at its end, mapped and sent as it lies in the
// file. False only when the client did not take it in time.
bool send_mapped_config(int socket, int fd, const char* path) {
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        qn_log(2, 0, "Couldn't seek to end of file %s", path);
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        qn_log(2, 0, "Couldn't determine file size of file %s", path);
        return true;
    }
    const size_t size = static_cast<size_t>(st.st_size) + 1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        qn_log(2, 0, "Truncate failed to add null byte to end of file %s", path);
        return true;
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        qn_log(2, 0, "mmap failed");
        return true;
    }
    const int sent = mesg_send(socket, PORT_MSG_JMX_CONFIG, map, static_cast<uint32_t>(size), kMessageSendLimitMs);
    munmap(map, size);
    return sent == 1;
}

// The configuration file is made anew in the data directory through its
// descriptor (a link planted under its name is removed, never written
// through) and removed after the send. False when the client must be dropped.
bool send_config(const port_client_type& client) {
    const char* path = g_jmx_info.jmx_config_file;
    if (client.client_user.empty()) {
        qn_log(2, 0, "_create_json_config_file failed, no user");
        return true;
    }
    std::string name;
    const plat::Fd dir = open_parent_dir(path, name);
    const plat::Fd fd(dir.ok() ? create_agent_file_at(dir.get(), name.c_str()) : -1);
    if (!fd.ok()) {
        qn_log(2, 0, "Couldn't create file %s", path);
        return true;
    }
    bool kept = true;
    if (write_config_document(fd.get(), path, client.client_user)) kept = send_mapped_config(client.client_socket, fd.get(), path);
    unlinkat(dir.get(), name.c_str(), 0);
    return kept;
}

// ---- One turn ----------------------------------------------------------------------

// The stop goes out just before the connection is closed anyway: a client that
// does not take it at once must not hold up the end of the thread.
constexpr int kStopSendLimitMs = 200;

bool send_one_zero_byte(int socket, uint32_t id, int limit_ms = kMessageSendLimitMs) {
    const char zero = 0;
    return mesg_send(socket, id, &zero, 1, limit_ms) == 1;
}

// A client that does not take what is sent to it in time is dropped: it must
// not hold the port thread.
ClientIt drop_slow_reader(ClientIt it) {
    qn_log(2, 0, "JMX client of user %s does not read what is sent to it; dropped", it->client_user.c_str());
    // Reset, not closed in order: what it would not take is discarded at once.
    const linger abort{1, 0};
    setsockopt(it->client_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return drop_client(it);
}

void serve_clients(uint8_t code) {
    for (auto it = g_jmx_clients.begin(); it != g_jmx_clients.end();) {
        if (it->client_socket < 0) {
            ++it;
            continue;
        }
        if (code == REQ_STOP || (it->send_flags & SEND_STOP)) {
            it->send_flags &= ~SEND_STOP;
            send_one_zero_byte(it->client_socket, PORT_MSG_STOP, kStopSendLimitMs);
            it = drop_client(it);
            continue;
        }
        if (it->client_type == kJmxClient) {
            if (code == REQ_CONFIG_UPDATE || (it->send_flags & SEND_CONFIG)) {
                it->send_flags &= ~SEND_CONFIG;
                if (!send_config(*it)) {
                    it = drop_slow_reader(it);
                    continue;
                }
            }
            if (code == REQ_BEAN_LIST || (it->send_flags & SEND_BEAN_LIST_REQUEST)) {
                it->send_flags &= ~SEND_BEAN_LIST_REQUEST;
                if (!send_one_zero_byte(it->client_socket, PORT_MSG_BEAN_LIST_REQUEST)) {
                    it = drop_slow_reader(it);
                    continue;
                }
            }
        }
        ++it;
    }
}

using StringSetPtr = std::unique_ptr<StringSetType, void (*)(StringSetType*)>;
StringSetPtr new_string_set() {
    return StringSetPtr(createStringSet(), [](StringSetType* s) { destroyStringSet(&s); });
}

void add_command_users(StringSetType* users) {
    for (const _pd_cmds_t* cmd = pd_config_jmx_get(); cmd; cmd = cmd->sched_next)
        addStringToSet(users, cmd->username.c_str());
}

void act_on_code(uint8_t code) {
    if (g_waitingForBeanListResponses || (code != REQ_CONFIG_UPDATE && code != REQ_BEAN_LIST)) return;
    StringSetPtr users = new_string_set();
    if (code == REQ_BEAN_LIST) {
        g_waitingForBeanListResponses = 1;
        StringSetPtr javas = new_string_set();
        _os_get_java_info(users.get(), javas.get());
        add_command_users(users.get());
        if (g_listen_socket >= 0) _start_and_stop_jmx_clients(users.get(), _get_java_path(javas.get()).c_str());
    } else {
        add_command_users(users.get());
        if (g_listen_socket >= 0) _start_and_stop_jmx_clients(users.get(), nullptr);
    }
}

// False when the loop must end.
bool run_turn(std::vector<pollfd>& watched) {
    watched.clear();
    if (accepting()) watched.push_back({g_listen_socket, POLLIN, 0});
    watched.push_back({g_jmx_trigger_pipe[0], POLLIN, 0});
    for (const port_client_type& c : g_jmx_clients)
        if (c.client_socket >= 0) watched.push_back({c.client_socket, POLLIN, 0});
    const int polled = poll(watched.data(), watched.size(), poll_timeout_ms());
    if (polled < 0) {
        if (errno == EINTR) return true;
        qn_log(2, 0, "poll(), %d, %d", polled, errno);
        return false;
    }
    expire_placeholders();
    expire_slow_messages();
    std::vector<int> ready;
    bool pipe_ready = false;
    for (const pollfd& p : watched) {
        if (!p.revents) continue;
        if (p.fd == g_jmx_trigger_pipe[0]) pipe_ready = true;
        else ready.push_back(p.fd);
    }
    std::sort(ready.begin(), ready.end());
    for (int fd : ready) {
        if (fd == g_listen_socket) {
            accept_clients();
            continue;
        }
        auto it = find_client(fd);
        if (it != g_jmx_clients.end()) receive_from(it);
    }
    const uint8_t code = pipe_ready ? _request_dequeue() : static_cast<uint8_t>(REQ_NONE);
    act_on_code(code);
    serve_clients(code);
    finish_bean_list_collection_if_complete();
    return code != REQ_STOP;
}

void end_thread() {
    if (g_listen_socket >= 0) close(g_listen_socket);
    g_listen_socket = -1;
    for (port_client_type& c : g_jmx_clients)
        if (c.client_socket >= 0) close(c.client_socket);
    g_jmx_clients.clear();
    close_trigger_pipe();
    g_waitingForBeanListResponses = 0;
    g_accept_resume = {};
    g_out_of_descriptors = g_over_bound = false;
    if (is_unix_address(g_jmx_info)) unlink(unix_path(g_jmx_info));
    qn_log(4, 0, "_jmx_thread(): exit");
}

void* _jmx_thread(void*) {
    qn_log(4, 0, "_jmx_thread(): begin");
    g_listen_socket = open_listen_socket(g_jmx_info);
    if (g_listen_socket < 0) qn_log(2, 0, "The JMX port cannot be served; no JMX daemons are launched");
    // Without the pipe nobody could stop the thread: it ends at once.
    if (open_trigger_pipe()) {
        _request_queue(REQ_CONFIG_UPDATE);
        std::vector<pollfd> watched;
        while (run_turn(watched)) {
        }
    }
    end_thread();
    return nullptr;
}

}  // namespace

// ---- Interfaces ------------------------------------------------------------------------

void qn_jmx_thread_stop() {
    if (!g_jmx_running) return;
    _request_queue(REQ_STOP);
    qn_log(4, 0, "waiting for jmx thread to end...");
    const int rc = pthread_join(g_jmx_thread, nullptr);
    if (rc != 0) {
        qn_log(2, 0, "pthread_join(), %d", rc);
        return;
    }
    g_jmx_running = false;
}

void qn_jmx_thread_restart_if_needed(port_thread_info_type* info) {
    if (!info) return;
    // A thread that could not be created is tried again with the same settings.
    if (g_jmx_running && memcmp(info, &g_jmx_info, sizeof g_jmx_info) == 0) return;
    qn_jmx_thread_stop();
    if (g_jmx_running) return;  // the old thread still owns the settings
    memcpy(&g_jmx_info, info, sizeof g_jmx_info);
    if (pthread_create(&g_jmx_thread, nullptr, _jmx_thread, nullptr) != 0) {
        qn_log(2, 0, "Creation of jmx thread failed");
        return;
    }
    g_jmx_running = true;
}

void qn_jmx_config_update() { _request_queue(REQ_CONFIG_UPDATE); }

void qn_jmx_bean_list_request() { _request_queue(REQ_BEAN_LIST); }

void qn_jmx_bean_list_get(const char* dir) {
    if (!dir || !*dir) return;
    const qn_config_snapshot held = qn_config.snapshot();
    const port_thread_info_type& info = held->port_thread_info;
    const char* merged = info.jmx_bean_list_file;
    std::string name;
    const plat::Fd data_dir = open_parent_dir(merged, name);
    if (!data_dir.ok()) return;
    // Only the port thread's own file goes up: anything else under the name
    // (a link or a file planted by another member of varnik) is removed.
    struct stat st;
    if (fstatat(data_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        qn_log(2, 0, "%s is not the agent's bean list; removed", merged);
        unlinkat(data_dir.get(), name.c_str(), 0);
        return;
    }
    qn_copy_file(merged, info.jmx_cached_bean_list_file);
    const std::string target = std::string(dir) + "jmx_bean_list";
    if (renameat(data_dir.get(), name.c_str(), AT_FDCWD, target.c_str()) != 0) {
        qn_log(2, 0, "Couldn't rename %s to %s", merged, target.c_str());
        qn_log(2, 0, "Deleting %s instead", merged);
        unlinkat(data_dir.get(), name.c_str(), 0);
    }
}

// ---- Daemon bookkeeping used by the Java daemon launcher --------------------------------

void _start_and_stop_jmx_clients(const StringSetType* users, const char* java) {
    if (!users) {
        qn_log(2, 0, "no desired users");
        return;
    }
    for (port_client_type& c : g_jmx_clients)
        if (c.client_type == kJmxClient && !stringSetContains(users, c.client_user.c_str())) c.send_flags |= SEND_STOP;
    std::string chosen = java ? java : "";
    for (int32_t i = 0; i < users->count; ++i) {
        const char* user = users->data[i];
        const bool served = std::any_of(g_jmx_clients.begin(), g_jmx_clients.end(), [&](const port_client_type& c) {
            return c.client_type == kJmxClient && c.client_user == user;
        });
        if (served) continue;
        // The runtime is chosen only when some daemon is missing: it costs a -version run.
        if (chosen.empty()) {
            StringSetPtr none = new_string_set();
            chosen = _get_java_path(none.get());
        }
        jmx_launcher_fn launcher = g_launcher.load();
        const int status = launcher ? launcher(chosen.c_str(), user) : _launch_jmx_daemon(chosen.c_str(), user);
        if (status == -1) {
            qn_log(2, 0, "_launch_jmx_daemon failed");
            continue;
        }
        if (status == -2) {
            qn_log(2, 0, "unable to launch jmx daemon for user %s when running as non-root", user);
            continue;
        }
        qn_log(2, 0, "_launch_jmx_daemon returned %d", (status >> 8) & 0xff);
        port_client_type placeholder;
        placeholder.client_type = kJmxClient;
        placeholder.client_user = user;
        placeholder.born = Clock::now();
        g_jmx_clients.push_front(std::move(placeholder));
    }
}

std::vector<std::string> _jmx_daemon_command_for(const char* java, const port_thread_info_type& info);

std::vector<std::string> _jmx_daemon_command(const char* java) { return _jmx_daemon_command_for(java, g_jmx_info); }

// ---- Test hooks ----------------------------------------------------------------------------

void _jmx_launcher_set(jmx_launcher_fn launcher) { g_launcher.store(launcher); }

void _jmx_timing_set(int stall_ms, int placeholder_ms) {
    g_stall_ms.store(stall_ms > 0 ? stall_ms : kMessageStallMs);
    g_placeholder_ms.store(placeholder_ms > 0 ? placeholder_ms : kDefaultPlaceholderMs);
}

void _jmx_handle_message_for_test(uint32_t id, const char* payload, uint32_t length, long peer_uid) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    port_client_type client;
    client.client_socket = fds[0];
    client.peer_uid = peer_uid;
    // Values and bean lists reach their handlers only from an identified client.
    if (id == PORT_MSG_JMX_VALUES || id == PORT_MSG_BEAN_LIST) {
        client.client_type = kJmxClient;
        client.client_user = "root";
        g_waitingForBeanListResponses = 1;
    }
    g_jmx_clients.push_front(std::move(client));
    MessageType message;
    message.message_id = id;
    message.payload_length = length;
    message.payload = const_cast<char*>(payload);
    handle_message(g_jmx_clients.begin(), message);
    for (port_client_type& c : g_jmx_clients)
        if (c.client_socket >= 0) close(c.client_socket);
    g_jmx_clients.clear();
    g_waitingForBeanListResponses = 0;
    close(fds[1]);
}

// ---- Java daemons ------------------------------------------------------------------------

namespace {

constexpr const char* kMainClass = "com.brindlecove.quendrel.jmx.demon.Application";
constexpr const char* kFallbackJava = "/usr/java/latest/bin/java";
constexpr const char* kJmxLogDirName = "jmx-collector";
// Versions 1.7, 1.8 and 9 to 19; the second expression is those without tools.jar.
constexpr const char* kSupportedVersion =
    "ersion[[:blank:]]+\"1[.][78][^0-9]|ersion[[:blank:]]+\"9[^0-9]|ersion[[:blank:]]+\"1[0-9][^0-9]";
constexpr const char* kModularVersion = "ersion[[:blank:]]+\"9[^0-9]|ersion[[:blank:]]+\"1[0-9][^0-9]";

struct CompiledRegex {
    explicit CompiledRegex(const char* pattern) {
        rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[256];
            regerror(rc, &re, err, sizeof err);
            qn_log(2, 0, "regcomp of %s failed : %s", pattern, err);
        }
    }
    ~CompiledRegex() {
        if (rc == 0) regfree(&re);
    }
    bool matches(const std::string& line) const { return rc == 0 && regexec(&re, line.c_str(), 0, nullptr, 0) == 0; }
    regex_t re{};
    int rc = -1;
};

const CompiledRegex& supported_version() {
    static const CompiledRegex compiled(kSupportedVersion);
    return compiled;
}
const CompiledRegex& modular_version() {
    static const CompiledRegex compiled(kModularVersion);
    return compiled;
}

bool ends_with_java(const char* path) {
    const size_t n = strlen(path);
    return n >= 4 && strcmp(path + n - 4, "java") == 0;
}

// A java that has not answered -version by then is stopped and not used: the
// port thread must not hang on it.
constexpr int kVersionLimitMs = 5000;

// What the child left in the pipe; its writers are gone or stopped, so
// nothing more is waited for.
std::string drained(int fd) {
    std::string text;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The program's -version output, its standard error joined to its output; run
// without a shell. Empty when it cannot be run or did not end in time.
std::vector<std::string> version_lines(const char* path) {
    std::vector<std::string> lines;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return lines;
    plat::Fd read_end(fds[0]), write_end(fds[1]);
    const char* argv[] = {path, "-version", nullptr};
    // The output of a real java fits the pipe, so it can wait until the program ends.
    const int status = agent_utils::qn_exec_argv(argv, write_end.get(), false, kVersionLimitMs, true);
    write_end.reset();
    if (status == -1) return lines;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        qn_log(2, 0, "%s -version did not finish within %d s; not used", path, kVersionLimitMs / 1000);
        return lines;
    }
    std::string text = drained(read_end.get());
    if (text.empty()) return lines;
    agent_utils::FilePtr stream(fmemopen(text.data(), text.size(), "r"));
    if (!stream) return lines;
    std::vector<char> line(4096);
    while (agent_utils::qn_getline(line.data(), static_cast<int>(line.size()), stream.get()))
        lines.emplace_back(line.data());
    return lines;
}

bool any_line_matches(const std::vector<std::string>& lines, const CompiledRegex& re) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return re.matches(l); });
}

std::string resolved(const char* path) {
    char* real = realpath(path, nullptr);
    if (!real) return {};
    std::string out(real);
    free(real);
    return out;
}

bool executable(const char* path) { return access(path, X_OK) == 0; }

// A candidate that is executable and supported, resolved to the file that
// was checked (a link elsewhere could be turned after the check).
std::string usable_candidate(const char* path) {
    if (!executable(path)) {
        qn_log(3, 0, "Couldn't execute %s", path);
        return {};
    }
    if (!_java_version_is_supported(path)) return {};
    return resolved(path);
}

std::string candidate_from_link() {
    const std::string& link = g_collection_path.java_path_file;
    if (link.empty()) return {};
    char target[260];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    std::string found = usable_candidate(target);
    if (!found.empty()) qn_log(4, 0, "Using %s symbolic link %s for java_path", link.c_str(), target);
    return found;
}

std::string candidate_from_java_home() {
    const char* home = getenv("JAVA_HOME");
    if (!home) {
        qn_log(5, 0, "env var JAVA_HOME not found\n");
        return {};
    }
    const std::string java = std::string(home) + "/bin/java";
    std::string found = usable_candidate(java.c_str());
    if (!found.empty()) qn_log(4, 0, "Using JAVA_HOME env variable %s for java_path %s", home, java.c_str());
    return found;
}

std::string candidate_from_processes(const StringSetType* javas) {
    StringSetPtr scanned = new_string_set();
    if (!javas) {
        _os_get_java_info(nullptr, scanned.get());
        javas = scanned.get();
    }
    if (!javas || javas->count == 0) return {};
    qn_log(4, 0, "Using %s for java_path, from a running java proc", javas->data[0]);
    return javas->data[0];
}

std::string candidate_from_path() {
    const char* path = getenv("PATH");
    if (!path) return {};
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string java = dirs.substr(start, end - start) + "/java";
        start = end + 1;
        if (!executable(java.c_str())) continue;
        std::string found = usable_candidate(java.c_str());
        if (!found.empty()) {
            qn_log(4, 0, "Using PATH env variable for java_path %s", java.c_str());
            return found;
        }
    }
    return {};
}

bool safe_owner_and_mode(const struct stat& st, bool is_directory) {
    if (st.st_uid != 0) return false;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
    // A root-owned sticky directory (such as /tmp) lets nobody else replace
    // the root-owned entry below it.
    return is_directory && (st.st_mode & S_ISVTX);
}

std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + shell_quoted(w);
    return line;
}

std::string find_on_path(const char* program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        start = end + 1;
        if (executable(candidate.c_str())) return candidate;
    }
    return {};
}

// A daemon log that is only itself: a regular file with one link (not a
// second name that some user gave a file of root's). Logged otherwise.
bool own_log_file(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        qn_log(3, 0, "JMX daemon log %s is not a regular file, left alone", name);
        return false;
    }
    if (st.st_nlink > 1) {
        qn_log(2, 0, "JMX daemon log %s has %ju links, left alone", name, static_cast<uintmax_t>(st.st_nlink));
        return false;
    }
    return true;
}

constexpr int kLogOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The log the daemons write, mode 0666 so that the daemons of every user can:
// anything else under its name (a link, a second name of another file) is
// replaced by a new file, since a daemon running as root would write through it.
void prepare_current_log(int dir_fd, const char* name) {
    plat::Fd fd(openat(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT | kLogOpenFlags, 0666));
    if (fd.ok() && own_log_file(fd.get(), name)) {
        fchmod(fd.get(), 0666);
        return;
    }
    fd.reset();
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
        qn_log(3, 0, "Couldn't open JMX daemon log %s, %d", name, errno);
        return;
    }
    fd.adopt(openat(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | kLogOpenFlags, 0666));
    if (!fd.ok()) {
        qn_log(3, 0, "Couldn't open JMX daemon log %s, %d", name, errno);
        return;
    }
    fchmod(fd.get(), 0666);
}

// An older log the daemons rotated: mode 0666 through its descriptor when it
// is a file of its own; anything else keeps its mode.
void prepare_rotated_log(int dir_fd, const char* name) {
    plat::Fd fd(openat(dir_fd, name, O_RDONLY | kLogOpenFlags));
    if (!fd.ok()) {
        if (errno != ENOENT) qn_log(3, 0, "Couldn't open JMX daemon log %s, %d", name, errno);
        return;
    }
    if (own_log_file(fd.get(), name)) fchmod(fd.get(), 0666);
}

// The daemons' log directory under --logdir: 01777 with the agent's group, so
// one user's daemon cannot remove or replace another's files.
void prepare_daemon_logs() {
    const std::string dir = std::string(qn_config->head.logdir) + "/" + kJmxLogDirName;
    agent_utils::qn_recursive_mkdir(dir.c_str(), 0777, 1, "varnik");
    plat::Fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.ok()) {
        qn_log(2, 0, "Could not create directory %s", dir.c_str());
        return;
    }
    struct stat st;
    if (fstat(dir_fd.get(), &st) == 0 && st.st_uid == geteuid())
        fchmod(dir_fd.get(), S_ISVTX | (st.st_mode & S_ISGID) | 0777);
    prepare_current_log(dir_fd.get(), "log");
    for (int n = 1; n <= 8; ++n) {
        char name[16];
        snprintf(name, sizeof name, "log%d", n);
        prepare_rotated_log(dir_fd.get(), name);
    }
}

std::string own_user_name() {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

// Starts the program in the background and does not wait for it: an
// intermediate child starts it and ends at once, so no zombie is left. Only
// async-signal-safe calls happen after fork. The intermediate's wait status.
int spawn_detached(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return -1;
    const pid_t middle = fork();
    if (middle < 0) {
        close(null_fd);
        return -1;
    }
    if (middle == 0) {
        const pid_t daemon = fork();
        if (daemon == 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            umask(kStartedProgramUmask);
            setsid();
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        _exit(daemon < 0 ? 1 : 0);
    }
    close(null_fd);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int _java_program_trusted(const char* path) {
    const std::string real = resolved(path);
    if (real.empty()) return 0;
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !safe_owner_and_mode(st, false)) return 0;
    std::string dir = real;
    while (true) {
        const size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0 || !safe_owner_and_mode(st, true)) return 0;
        if (dir == "/") return 1;
    }
}

int _java_version_is_supported(const char* path) {
    if (!path || !ends_with_java(path)) return 0;
    if (!_java_program_trusted(path)) {
        qn_log(3, 0, "%s is not owned by root or can be changed by other users; not used", path);
        return 0;
    }
    const CompiledRegex& re = supported_version();
    return any_line_matches(version_lines(resolved(path).c_str()), re) ? 1 : 0;
}

int _os_get_java_info(StringSetType* users, StringSetType* javas) {
    plat::ProcDir proc;
    if (!proc.ok()) return 0;
    for (int pid = proc.next(); pid >= 0; pid = proc.next()) {
        if (!agent_utils::qn_injection_filter("libjava.so", pid)) continue;
        if (users) {
            plat::TaskStatus status{};
            if (!plat::read_task_status(pid, status) || !status.has_uid) {
                qn_log(2, 0, "Couldn't open /proc/%d/status", pid);
            } else {
                passwd entry{}, *found = nullptr;
                std::vector<char> buffer(16384);
                getpwuid_r(static_cast<uid_t>(status.uid[0]), &entry, buffer.data(), buffer.size(), &found);
                const char* name = found ? found->pw_name : "";
                if (found) addStringToSet(users, name);
                qn_log(4, 0, "%d is a java application with uid %d and user %s", pid, status.uid[0], name);
            }
        }
        if (javas) {
            char exe[4096];
            if (!agent_utils::qn_os_get_proc_name(pid, exe, sizeof exe)) continue;
            if (!executable(exe)) qn_log(3, 0, "Couldn't execute %s", exe);
            else if (_java_version_is_supported(exe)) addStringToSet(javas, resolved(exe).c_str());
        }
    }
    return 1;
}

std::string _get_java_path(const StringSetType* javas) {
    using Finder = std::string (*)(const StringSetType*);
    const Finder finders[] = {
        [](const StringSetType*) { return candidate_from_link(); },
        [](const StringSetType*) { return candidate_from_java_home(); },
        [](const StringSetType* set) { return candidate_from_processes(set); },
        [](const StringSetType*) { return candidate_from_path(); },
    };
    for (Finder find : finders) {
        std::string found = find(javas);
        if (!found.empty()) return found;
    }
    qn_log(4, 0, "Using /usr/java/latest/bin/java for java_path");
    return kFallbackJava;
}

std::vector<std::string> _jmx_daemon_command_for(const char* java, const port_thread_info_type& info) {
    const std::string jars = info.jmx_jar_dir;
    bool tools_jar = true;
    if (java && *java) tools_jar = !any_line_matches(version_lines(java), modular_version());
    std::string class_path = jars + ":";
    if (tools_jar) class_path += jars + "/tools.jar:";
    class_path += jars + "/varnikjmxd-jar-with-dependencies.jar:" + jars + "/varnikjmxd.jar";
    std::vector<std::string> words = {java ? java : kFallbackJava, "-Djdk.attach.allowAttachSelf=true", "-cp",
                                      class_path, kMainClass};
    if (!is_unix_address(info)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(info.listen_address);
        words.push_back("-port=" + std::to_string(ntohs(in.sin_port)));
    }
    return words;
}

int _launch_jmx_daemon(const char* java, const char* user) {
    if (!java || !user || !*user) return -1;
    const bool root = geteuid() == 0;
    if (!root && own_user_name() != user) return -2;
    // A name that su would read as an option, or one the system does not know, is never passed on.
    if (user[0] == '-' || uid_of_user(user) < 0) {
        qn_log(2, 0, "No JMX daemon for unknown user %s", user);
        return -1;
    }
    if (root && !_java_program_trusted(java)) {
        qn_log(2, 0, "%s is not owned by root or can be changed by other users; no JMX daemon started", java);
        return -1;
    }
    prepare_daemon_logs();
    const std::vector<std::string> command = _jmx_daemon_command(java);
    if (!root) return spawn_detached(command);
    const std::string su = find_on_path("su");
    if (su.empty()) return -1;
    return spawn_detached({su, "-", user, "-c", shell_line(command)});
}
