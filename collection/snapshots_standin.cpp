// Stand-in until snapshots and qn_snapshot_collector land: the system and process
// reports write a few members of the right shape, and a system sample holds only
// the host's identity.
#include "collection/qn_snapshot_collector.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "foundation/qn_json.h"

void SystemSnapshot::report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) {
    if (!out) return;
    if (format == eJSON) {
        qn_jsonMemberName(out, "SystemInfo");
        qn_jsonObjectOpen(out);
        qn_jsonNamedStringValue(out, "CollectorID", CollectorID.c_str());
        qn_jsonNamedEscapeStringValue(out, "HostName", HostName.c_str());
        qn_jsonObjectClose(out);
        qn_jsonMemberName(out, "SystemSnapshot");
        qn_jsonObjectOpen(out);
        qn_jsonNamedStringValue(out, "Name", Name.c_str());
        qn_jsonNamedU64Value(out, "Memory", Memory);
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, jvl.v[1]);
    qn_jsonStringValue(out, Name.c_str());
    qn_jsonEscapeStringValue(out, HostName.c_str());
    qn_jsonU64Value(out, Memory);
    qn_jsonArrayClose(out);
}

void ProcessSnapshot::report(_jsonOutFile* out, DatafileFormatType format) {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "Name", Name.c_str());
        qn_jsonNamedU64Value(out, "PID", PID);
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, Name.c_str());
    qn_jsonU64Value(out, PID);
    qn_jsonArrayClose(out);
}

void qn_system_snapshot_collect(SystemSnapshot& snapshot) {
    snapshot.CollectorID = qn_config->CollectorID;
    snapshot.HostName = qn_config->hostname;
}
