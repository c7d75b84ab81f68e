// The JSON tree: parses every JSON document the agent receives into JsonNodes
// and turns trees back into text. Used by the settings loaders, the upload
// answers, the log and polled-data configurations and the streaming writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/qn_owners.h"

enum JsonNodeKind : int {
    JSON_NULL = 0,
    JSON_BOOL = 1,
    JSON_STRING = 2,
    JSON_NUMBER = 3,
    JSON_ARRAY = 4,
    JSON_OBJECT = 5,
};

// One node, allocated zeroed; a tree belongs to whoever decoded or built it
// and is released with qn_json_delete.
struct JsonNode {
    JsonNode* parent;  // the holding array or object, or NULL
    JsonNode* prev;    // neighbouring children of the same parent, or NULL
    JsonNode* next;
    char* key;  // owned member name when the parent is an object
    int tag;    // JsonNodeKind
    union {
        uint32_t bool_;
        char* string_;  // owned, never NULL in a string node
        double number_;
        struct {
            JsonNode* head;  // first and last child, both NULL when empty
            JsonNode* tail;
        };
    };
};

// Parsing. Documents nested deeper than QN_JSON_MAX_DEPTH containers are refused.
constexpr int QN_JSON_MAX_DEPTH = 512;
JsonNode* qn_json_decode(const char* text);
bool qn_json_validate(const char* text);

// Reading a tree.
JsonNode* qn_json_find_member(JsonNode* object, const char* key);
JsonNode* qn_json_find_element(JsonNode* array, int index);
JsonNode* qn_json_first_child(const JsonNode* node);
bool qn_json_decode_string(JsonNode* node, char** out);
bool json_is_valid(JsonNode* node);

// Building and changing a tree.
JsonNode* qn_json_mknull();
JsonNode* qn_json_mkbool(uint32_t b);
JsonNode* qn_json_mkstring(const char* text);
JsonNode* qn_json_mknumber(double n);
JsonNode* qn_json_mkarray();
JsonNode* qn_json_mkobject();
void qn_json_append_element(JsonNode* array, JsonNode* element);
void qn_json_prepend_element(JsonNode* array, JsonNode* element);
void qn_json_append_member(JsonNode* object, const char* key, JsonNode* value);
void qn_json_prepend_member(JsonNode* object, const char* key, JsonNode* value);
void qn_json_remove_from_parent(JsonNode* node);
void qn_json_delete(JsonNode* node);

// Serialising; every text returned is the caller's, released with free().
char* qn_json_encode(const JsonNode* node);
char* qn_json_stringify(const JsonNode* node, const char* space);
char* qn_json_encode_string_value(const char* text, size_t length);
char* qn_json_encode_string(const char* text, size_t length);
bool qn_json_check(const JsonNode* node, char* message);

// The escaper without a copy: hands the escaped form of the text to `sink`
// piece by piece (plain runs and single escapes). Returns false as soon as
// the sink does. The streaming writer escapes straight into its stream this way.
using JsonEscapeSink = bool (*)(void* context, const char* bytes, size_t length);
bool qn_json_escape_to(const char* text, size_t length, JsonEscapeSink sink, void* context);

// Owners for callers that keep a tree or a text in a scope.
struct JsonNodeDeleter {
    void operator()(JsonNode* node) const { qn_json_delete(node); }
};
using JsonTree = std::unique_ptr<JsonNode, JsonNodeDeleter>;
using JsonText = agent_utils::CharsPtr;
