#include "collection/process_summary.h"

#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_util.h"

namespace {

uint64_t cpu_of(const ProcessSnapshot& snap) { return (snap.UserTime + snap.KernelTime) / 10; }

void empty_array(_jsonOutFile* out) {
    qn_jsonArrayOpen(out);
    qn_jsonArrayClose(out);
}

}  // namespace

// ---- Transactions.

void TransactionSummary::init_ts(const TransactionSnapshot& snap) {
    accept_time = snap.TransAcceptTime;
    close_time = snap.TransCloseTime;
    response_time = snap.TotalResponseTime;
    responses = snap.NumResponses;
    sock_ip = snap.SockIP;
    sock_port = snap.SockPort;
    peer_ip = snap.PeerIP;
    peer_port = snap.PeerPort;
    type = snap.Type;
    role = snap.Socket;
    open = snap.Open;
    non_intercepted = snap.NonInterceptedSocket;
    sent = snap.TransSent;
    read = snap.TransRead;
}

void TransactionSummary::update(const TransactionSnapshot& snap) {
    open = snap.Open;
    close_time = snap.TransCloseTime;
    sent += snap.TransSent;
    read += snap.TransRead;
    responses += snap.NumResponses;
    response_time += snap.TotalResponseTime;
}

void TransactionSummary::report(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, sock_ip.c_str());
    qn_jsonU64Value(out, sock_port);
    qn_jsonEscapeStringValue(out, peer_ip.c_str());
    qn_jsonU64Value(out, peer_port);
    qn_jsonU64Value(out, open ? 1 : 0);
    qn_jsonU64Value(out, static_cast<uint32_t>(type));
    qn_jsonU64Value(out, static_cast<uint32_t>(role));
    qn_jsonDoubleValue(out, qn_convert_windows_100ns_to_unix_sec(accept_time));
    qn_jsonDoubleValue(out, qn_convert_windows_100ns_to_unix_sec(close_time));
    for (uint64_t v : {sent, read, static_cast<uint64_t>(responses), response_time}) qn_jsonU64Value(out, v);
    qn_jsonU64Value(out, non_intercepted ? 1 : 0);
    qn_jsonArrayClose(out);
}

// ---- Processes.

void ProcessSummary::_open_from(const ProcessSnapshot& snap, uint64_t now) {
    count = 1;
    start_ms = now;
    pid = static_cast<uint32_t>(snap.PID);
    ppid = static_cast<uint32_t>(snap.PPID);
    create_time = snap.CreateTime;
    exit_time = snap.ExitTime;
    name = snap.Name;
    command_line = snap.CommandLine;
    uname = snap.Uname;
    lib_ver = snap.LibVer;
    working_set = snap.WorkingSet;
    private_memory = snap.PrivateMemory;
    running = snap.Running;
    file_count = snap.files.size();
    reserved_average = 0;
    thread_keys.clear();
    _update_threads(snap);
    transactions.clear();
    closed_transactions = responses = 0;
    response_time = 0;
    cpu_first = cpu_of(snap);
    file_read_first = snap.FileRead;
    file_write_first = snap.FileWrite;
    sock_read_first = snap.SockRead;
    sock_recv_first = snap.SockRecv;
    sock_write_first = snap.SockWrite;
    sock_sends_first = snap.SockSends;
}

void ProcessSummary::init_ps(const ProcessSnapshot& snap, uint64_t now) {
    _open_from(snap, now);
    _update_transactions(snap);
}

void ProcessSummary::reopen_ps(const ProcessSnapshot& snap, uint64_t now) { _open_from(snap, now); }

void ProcessSummary::update_ps(const ProcessSnapshot& snap, uint64_t now) {
    if (count == 0) return;
    ++count;
    working_set += snap.WorkingSet;
    private_memory += snap.PrivateMemory;
    lib_ver = snap.LibVer;
    running = snap.Running;
    exit_time = snap.ExitTime;
    end_ms = now;
    file_count += snap.files.size();
    _update_threads(snap);
    seen_transactions = closed_transactions + static_cast<uint32_t>(snap.transactions.size());
    _update_transactions(snap);
    cpu_last = cpu_of(snap);
    file_read_last = snap.FileRead;
    file_write_last = snap.FileWrite;
    sock_read_last = snap.SockRead;
    sock_recv_last = snap.SockRecv;
    sock_write_last = snap.SockWrite;
    sock_sends_last = snap.SockSends;
}

// A thread is its start time and id: an id reused by a later thread counts again.
void ProcessSummary::_update_threads(const ProcessSnapshot& snap) {
    for (const ThreadSnapshot& t : snap.threads) thread_keys.insert((t.CreateTime << 32) | t.TID);
}

void ProcessSummary::_update_transactions(const ProcessSnapshot& snap) {
    for (const TransactionSnapshot& t : snap.transactions) {
        const SummaryKey key{t.SD, t.TransAcceptTime};
        auto found = transactions.find(key);
        if (found != transactions.end())
            found->second.update(t);
        else
            transactions[key].init_ts(t);
        responses += t.NumResponses;
        response_time += t.TotalResponseTime;
        if (!t.Open) ++closed_transactions;
    }
}

void ProcessSummary::calculate_avg_vals() {
    if (count < 2) return;
    working_set /= count;
    private_memory /= count;
    file_count /= count;
    reserved_average /= count;
}

void ProcessSummary::report(_jsonOutFile* out) const {
    if (count < 2) return;
    const double interval = static_cast<double>(end_ms - start_ms);
    if (interval < 1000.0) {
        qn_log(2, 0, "unexpected process summary interval, %s, %f, %u", name.c_str(), interval, count);
        return;
    }
    const uint64_t cpu = cpu_last - cpu_first;
    // Kept as the platform reads it: the tenth of the share of one processor.
    const double cpu_percent = static_cast<double>(cpu) / interval / 10.0;
    const double average_response = responses ? static_cast<double>(response_time) / responses : 0.0;
    qn_jsonArrayOpen(out);
    for (uint64_t v : {uint64_t{0}, uint64_t{count}, uint64_t{pid}, uint64_t{ppid}}) qn_jsonU64Value(out, v);
    for (const std::string* text : {&name, &command_line, &uname}) qn_jsonEscapeStringValue(out, text->c_str());
    qn_jsonU64Value(out, lib_ver);
    qn_jsonStringValue(out, running ? "Running" : "Exited");
    for (uint64_t v : {create_time / 10, exit_time / 10, cpu}) qn_jsonU64Value(out, v);
    qn_jsonDoubleValue(out, cpu_percent);
    for (uint64_t v : {working_set, private_memory, file_count, file_read_last - file_read_first,
                       file_write_last - file_write_first, uint64_t{0}, uint64_t{thread_keys.size()},
                       uint64_t{closed_transactions}, uint64_t{seen_transactions}, sock_read_last - sock_read_first,
                       sock_recv_last - sock_recv_first, sock_write_last - sock_write_first,
                       sock_sends_last - sock_sends_first, response_time, uint64_t{responses}})
        qn_jsonU64Value(out, v);
    qn_jsonDoubleValue(out, average_response);
    qn_jsonU64Value(out, 0);
    qn_jsonArrayOpen(out);
    for (const auto& entry : transactions) entry.second.report(out);
    qn_jsonArrayClose(out);
    for (int i = 0; i < 4; ++i) empty_array(out);
    qn_jsonArrayClose(out);
}
