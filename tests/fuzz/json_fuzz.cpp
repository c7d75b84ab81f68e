// Decodes arbitrary bytes; a document that decodes must also validate, pass
// the consistency check and survive stringify and a second decode unchanged,
// compact and indented. Escaped arbitrary bytes must form a valid string.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/json.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void round_trip(const JsonNode* tree, const char* unit) {
    JsonText first(qn_json_stringify(tree, unit));
    require(first != nullptr);
    JsonTree again(qn_json_decode(first.get()));
    require(again != nullptr);
    JsonText second(qn_json_stringify(again.get(), unit));
    require(second != nullptr && strcmp(first.get(), second.get()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    JsonText escaped(qn_json_encode_string(text.c_str(), size));
    require(escaped != nullptr && qn_json_validate(escaped.get()));

    JsonTree tree(qn_json_decode(text.c_str()));
    require(qn_json_validate(text.c_str()) == (tree != nullptr));
    if (!tree) return 0;
    require(qn_json_check(tree.get(), nullptr));
    round_trip(tree.get(), nullptr);
    round_trip(tree.get(), "  ");
    return 0;
}
