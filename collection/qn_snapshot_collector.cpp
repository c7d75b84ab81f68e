// ---- Polled-data and JMX results: taken from the results store once per data
// ---- directory or summary, reported as rows of polled_data and jmx_data.

#include <cstdio>
#include <ctime>

#include "collection/qn_snapshot_collector.h"
#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "polled/qn_polled_data.h"

namespace {

// "YYYY:MM:DD:hh:mm:ss:uuuuuu", UTC.
std::string polled_collect_time(const timeval& start) {
    tm fields{};
    const time_t seconds = start.tv_sec;
    gmtime_r(&seconds, &fields);
    char text[256];
    snprintf(text, sizeof text, "%04d:%02d:%02d:%02d:%02d:%02d:%06ld", fields.tm_year + 1900, fields.tm_mon + 1,
             fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, static_cast<long>(start.tv_usec));
    return text;
}

JmxSnapshot jmx_snapshot_of(const pd_results_t& result) {
    JmxSnapshot snapshot;
    snapshot.name = result.name;
    snapshot.groupid = result.groupid;
    snapshot.pid = static_cast<uint64_t>(result.pid);
    snapshot.vm_name = result.vm_name.value_or("");
    snapshot.time = static_cast<uint64_t>(result.start_time.tv_sec) * 1000 +
                    static_cast<uint64_t>(result.start_time.tv_usec) / 1000;
    snapshot.errorCode = static_cast<uint64_t>(static_cast<int64_t>(result.status));
    snapshot.output = result.output;
    return snapshot;
}

}  // namespace

void _snapshot_add_polled_data(std::vector<PolledDataSnapshot>& polled, const pd_results_t* result) {
    PolledDataSnapshot snapshot;
    snapshot.ec = result->status;
    snapshot.name = result->name;
    snapshot.value = result->output;
    snapshot.groupid = result->groupid;
    snapshot.collect_time = polled_collect_time(result->start_time);
    polled.push_back(std::move(snapshot));
}

void qn_pd_and_jmx_collect(std::vector<PolledDataSnapshot>& polled, std::vector<JmxSnapshot>& jmx) {
    std::unique_ptr<pd_results_t> chain = pd_results_get();
    for (const pd_results_t* result = chain.get(); result; result = result->next_result.get()) {
        if (result->is_jmx)
            jmx.push_back(jmx_snapshot_of(*result));
        else
            _snapshot_add_polled_data(polled, result);
    }
    pd_results_free(std::move(chain));
}

void PolledDataSnapshot::report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "name", name.c_str());
        qn_jsonNamedEscapeStringValue(out, "value", value.c_str());
        qn_jsonNamedSignedValue(out, "ec", ec);
        qn_jsonNamedStringValue(out, "collect_time", collect_time.c_str());
        qn_jsonNamedU64Value(out, "groupid", groupid);
        qn_jsonObjectClose(out);
        return;
    }
    const uint8_t version = jvl.v[8];
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, version);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonEscapeStringValue(out, value.c_str());
    qn_jsonSignedValue(out, ec);
    qn_jsonStringValue(out, collect_time.c_str());
    if (version != 0) qn_jsonU64Value(out, groupid);
    qn_jsonArrayClose(out);
}

void JmxSnapshot::report(_jsonOutFile* out, const jvl_output_t& jvl) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, jvl.v[9]);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonU64Value(out, groupid);
    qn_jsonU64Value(out, pid);
    qn_jsonEscapeStringValue(out, vm_name.c_str());
    qn_jsonU64Value(out, time);
    qn_jsonU64Value(out, errorCode);
    qn_jsonEscapeStringValue(out, output.c_str());
    qn_jsonArrayClose(out);
}
