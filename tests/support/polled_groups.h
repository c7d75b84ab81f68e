// Fills the command-group table through the real polled-data configuration:
// a document with the given number of commands per group. The posted lists are
// taken and freed again, so no scheduler is needed. Used by the results-store
// and collection tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "polled/qn_polled_data.h"

namespace varnik_test {

inline void drain_polled_lists() {
    _pd_config_cleanup_cmds(static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange)));
    _pd_config_cleanup_cmds(static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&jmx_xchange)));
}

// groups: (groupid, member count) pairs; none empties the table.
inline void set_polled_groups(const std::vector<std::pair<uint64_t, int>>& groups) {
    std::string doc = "{\"commands\": [";
    const char* comma = "";
    for (const auto& [groupid, count] : groups) {
        for (int i = 0; i < count; ++i) {
            doc += std::string(comma) + "{\"name\": \"g" + std::to_string(groupid) + "_" + std::to_string(i) +
                   "\", \"interval\": \"3600\", \"username\": \"default\", \"script\": \"true\", \"groupid\": \"" +
                   std::to_string(groupid) + "\"}";
            comma = ", ";
        }
    }
    doc += "]}";
    pd_config_process(doc.data());
    drain_polled_lists();
}

inline void clear_polled_groups() { set_polled_groups({}); }

}  // namespace varnik_test
