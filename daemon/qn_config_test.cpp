#include "daemon/qn_config_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/json.h"
#include "foundation/qn_owners.h"

namespace {

constexpr const char* kTestConfigFile = "/etc/varnik/varnik_test.conf";

struct TestConfig {
    char* log_config = nullptr;
    char* polled_data_config = nullptr;
};
TestConfig qn_test_config;

struct FreeText {
    void operator()(char* p) const { free(p); }
};

// The whole file as a terminated text; NULL when no memory can be had.
std::unique_ptr<char, FreeText> read_whole(FILE* file) {
    if (fseek(file, 0, SEEK_END) != 0) return nullptr;
    const long size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) return nullptr;
    std::unique_ptr<char, FreeText> text(static_cast<char*>(malloc(static_cast<size_t>(size) + 1)));
    if (!text) return nullptr;
    const size_t got = fread(text.get(), 1, static_cast<size_t>(size), file);
    if (got == 0) printf("fread has read 0 bytes: may have reached end of file or error.");
    text.get()[got] = '\0';
    return text;
}

void replace(char** field, JsonNode* element, const char* member) {
    JsonNode* value = qn_json_find_member(element, member);
    if (!value || value->tag != JSON_STRING || !value->string_[0]) return;
    char* copy = nullptr;
    if (!qn_json_decode_string(value, &copy)) return;
    free(*field);
    *field = copy;
}

void take_paths(JsonNode* root) {
    free(qn_test_config.log_config);
    free(qn_test_config.polled_data_config);
    qn_test_config = {};
    JsonNode* config = qn_json_find_member(root, "config");
    if (!config) return;
    for (int i = 0;; ++i) {
        JsonNode* element = qn_json_find_element(config, i);
        if (!element) break;
        replace(&qn_test_config.log_config, element, "log_config");
        replace(&qn_test_config.polled_data_config, element, "polled_data_config");
    }
}

}  // namespace

void qn_test_config_init_from(const char* path) {
    agent_utils::FilePtr file(fopen(path, "rbe"));
    if (!file) return;
    auto text = read_whole(file.get());
    if (!text) return;
    if (!qn_json_validate(text.get())) {
        printf("json validate failed\n");
        return;
    }
    std::unique_ptr<JsonNode, JsonNodeDeleter> root(qn_json_decode(text.get()));
    if (!root) {
        printf("json decode failed\n");
        return;
    }
    take_paths(root.get());
}

void qn_test_config_init() { qn_test_config_init_from(kTestConfigFile); }

const char* qn_test_config_log_get() { return qn_test_config.log_config; }
const char* qn_test_config_pd_get() { return qn_test_config.polled_data_config; }
