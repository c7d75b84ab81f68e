// The JSON tree: a strict recursive-descent parser, the node makers and
// linkers, and the serialiser with its string escaper.
#include "foundation/json.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OwnedChars = agent_utils::CharsPtr;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// head and tail share a union with bool_, string_ and number_, so this test must pass before
// either link is read; in a number node the same bytes are part of a double.
constexpr bool is_container(const JsonNode* n) { return n->tag == JSON_ARRAY || n->tag == JSON_OBJECT; }

// Length of the valid UTF-8 sequence at s within `avail` bytes, or 0.
size_t utf8_validate_cz(const unsigned char* s, size_t avail) {
    if (avail == 0) return 0;
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    // Bytes 80 to BF cannot lead, C0 and C1 could only spell overlong ASCII, and a lead above F4
    // would go past U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return 0;
    size_t continuations = 1;
    // Only the second byte has a range that depends on the lead: a raised floor after E0 and F0
    // bars overlong forms, a lowered ceiling after ED bars surrogates and after F4 code points
    // above U+10FFFF. ED A0 80, which would be U+D800, therefore gives 0.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xF0) {
        continuations = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else if (c >= 0xE0) {
        continuations = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    }
    // E2 needs three bytes, so with avail 2 it stops here. Callers that pass SIZE_MAX rely on the
    // terminating NUL instead: it lies outside the continuation ranges, so the checks below fail
    // on it before reading further.
    if (avail <= continuations) return 0;
    if (s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i <= continuations; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return continuations + 1;
}

bool utf8_text_valid(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        const size_t n = utf8_validate_cz(s, SIZE_MAX);
        if (n == 0) return false;
        s += n;
    }
    return true;
}

// The end of the number that starts at s by the JSON grammar, or NULL.
const char* match_number(const char* s) {
    if (*s == '-') ++s;
    // A leading zero stands alone: for "012" the match ends after the 0, and the parser then fails
    // on the 1, which is neither a separator nor the end.
    if (*s == '0') {
        ++s;
    } else if (*s >= '1' && *s <= '9') {
        while (is_digit(*s)) ++s;
    } else {
        return nullptr;
    }
    if (*s == '.') {
        ++s;
        // A point or an exponent without a digit refuses the whole number, so "1." gives NULL and
        // not a match of "1".
        if (!is_digit(*s)) return nullptr;
        while (is_digit(*s)) ++s;
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+' || *s == '-') ++s;
        if (!is_digit(*s)) return nullptr;
        while (is_digit(*s)) ++s;
    }
    return s;
}

double convert_number(const char* start, const char* end) {
    double value = 0;
    // The span has already passed match_number, so only the range can fail. from_chars then leaves
    // value untouched, and strtod needs a copy because the span has no NUL of its own.
    auto [ptr, ec] = std::from_chars(start, end, value);
    if (ec == std::errc::result_out_of_range) {
        // Overflow and underflow give what strtod gives (infinity, zero).
        const std::string copy(start, end);
        value = strtod(copy.c_str(), nullptr);
    }
    return value;
}

// Writes one to four bytes without a NUL and returns their count. U+20AC takes the three-byte
// branch and becomes E2 82 AC. Surrogates are not checked here; unicode_escape has refused or
// joined them before.
size_t put_utf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The zeroed memory makes a new container empty and leaves string_ NULL in a new string node until
// the caller fills it.
JsonNode* make_node(int tag) {
    auto* node = static_cast<JsonNode*>(calloc(1, sizeof(JsonNode)));
    if (node) node->tag = tag;
    return node;
}

// The child must not be linked anywhere when it comes here: its old neighbours are not told and
// would keep pointing at it.
void link_last(JsonNode* parent, JsonNode* child) {
    child->parent = parent;
    child->prev = parent->tail;
    child->next = nullptr;
    if (parent->tail)
        parent->tail->next = child;
    else
        parent->head = child;
    parent->tail = child;
}

// In an empty list the child becomes the tail too, which keeps head and tail either both NULL or
// both set.
void link_first(JsonNode* parent, JsonNode* child) {
    child->parent = parent;
    child->prev = nullptr;
    child->next = parent->head;
    if (parent->head)
        parent->head->prev = child;
    else
        parent->tail = child;
    parent->head = child;
}

// Gives the value a copy of the key; when the copy fails the value stays as it was.
bool take_key(JsonNode* value, const char* key) {
    if (!value || !key) return false;
    // The copy is made before the old key is freed, so key may even point at the value's current
    // key.
    char* copy = strdup(key);
    if (!copy) return false;
    free(value->key);
    value->key = copy;
    return true;
}

// One recursive descent; with Build false it only checks the text (qn_json_validate).
template <bool Build>
class Parser {
public:
    explicit Parser(const char* text) : p_(text) {}

    // The tree stays in a local owner until the whole text is accepted. "{} x" parses a value,
    // fails on the x, frees the tree and leaves *out untouched. With Build false out is not
    // written and may be NULL.
    bool document(JsonNode** out) {
        skip_space();
        JsonTree root;
        if (!value(&root)) return false;
        skip_space();
        if (*p_ != '\0') return false;
        if constexpr (Build) *out = root.release();
        return true;
    }

private:
    // The next unread character; the text is borrowed and has to outlive the parser.
    const char* p_;
    // Containers open at this point. A failing container does not count back down, because one
    // failure ends the whole parse.
    int depth_ = 0;

    void skip_space() {
        while (is_space(*p_)) ++p_;
    }

    // The first character picks the rule. What fits no other case goes to number, which also
    // refuses the NUL of an empty text.
    bool value(JsonTree* out) {
        switch (*p_) {
        case '"': return string_node(out);
        case '[': return container(out, JSON_ARRAY);
        case '{': return container(out, JSON_OBJECT);
        case 'n': return literal("null", 4, out, qn_json_mknull);
        case 't': return literal("true", 4, out, [] { return qn_json_mkbool(1); });
        case 'f': return literal("false", 5, out, [] { return qn_json_mkbool(0); });
        default: return number(out);
        }
    }

    template <class Maker>
    bool literal(const char* word, size_t length, JsonTree* out, Maker make) {
        // Only the prefix is compared: "nullx" passes here and fails in the caller at the x. A
        // shorter text such as "nul" differs at its NUL, where strncmp stops.
        if (strncmp(p_, word, length) != 0) return false;
        p_ += length;
        if constexpr (Build) {
            out->reset(make());
            // Running out of memory fails the parse just as a syntax error does; the caller cannot
            // tell them apart.
            return *out != nullptr;
        }
        return true;
    }

    bool number(JsonTree* out) {
        const char* end = match_number(p_);
        if (!end) return false;
        const char* start = p_;
        p_ = end;
        if constexpr (Build) {
            out->reset(qn_json_mknumber(convert_number(start, end)));
            return *out != nullptr;
        }
        return true;
    }

    bool string_node(JsonTree* out) {
        OwnedChars text;
        if (!string(&text)) return false;
        if constexpr (Build) {
            // The decoded text stays with its owner until a node exists to hold it, so a failed
            // allocation frees it.
            JsonNode* node = make_node(JSON_STRING);
            if (!node) return false;
            node->string_ = text.release();
            out->reset(node);
        }
        return true;
    }

    static bool hex4(const char* s, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s[i];
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;  // a NUL stops here too, so nothing is read past the text
            v = v << 4 | d;
        }
        *out = v;
        return true;
    }

    // After "\u": one code point, a surrogate pair joined, 0 and lone halves refused.
    bool unicode_escape(uint32_t* cp) {
        if (!hex4(p_, cp)) return false;
        p_ += 4;
        // Texts in the tree end at their NUL, so a decoded zero would cut the string short.
        if (*cp == 0) return false;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
        // A high half needs an escaped low half right behind it. D83D and DE00 give 0x3D << 10 |
        // 0x200 = 0xF600, and adding 0x10000 makes U+1F600. The tests run left to right, so
        // nothing after a NUL is read.
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            uint32_t low;
            if (p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, &low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 6;
            *cp = 0x10000 + (((*cp & 0x3FF) << 10) | (low & 0x3FF));
        }
        return true;
    }

    // 0 marks an unknown escape; it cannot clash with a result, as none of the accepted letters
    // yields a NUL.
    static char simple_escape(char c) {
        switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
        }
    }

    // At the opening quote. The decoded text is never longer than its source,
    // so one allocation of the source span holds it.
    bool string(OwnedChars* out) {
        ++p_;
        const char* close = p_;
        while (*close && *close != '"') close += (close[0] == '\\' && close[1]) ? 2 : 1;
        if (*close != '"') return false;
        char* w = nullptr;
        if constexpr (Build) {
            out->reset(static_cast<char*>(malloc(close - p_ + 1)));
            if (!*out) return false;
            w = out->get();
        }
        // A checking parser has no output buffer, so put_utf8 writes its at most four bytes here
        // and they are dropped.
        char scratch[4];
        for (;;) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                const char e = p_[1];
                p_ += 2;
                if (e == 'u') {
                    uint32_t cp;
                    if (!unicode_escape(&cp)) return false;
                    const size_t n = put_utf8(cp, Build ? w : scratch);
                    if constexpr (Build) w += n;
                    continue;
                }
                const char plain = simple_escape(e);
                if (!plain) return false;
                if constexpr (Build) *w++ = plain;
                continue;
            }
            // JSON demands that control characters in a string be escaped, so a raw tab or newline
            // fails.
            if (c < 0x20) return false;
            const size_t n = utf8_validate_cz(reinterpret_cast<const unsigned char*>(p_), SIZE_MAX);
            if (n == 0) return false;
            if constexpr (Build) {
                memcpy(w, p_, n);
                w += n;
            }
            p_ += n;
        }
        ++p_;
        if constexpr (Build) *w = '\0';
        return true;
    }

    bool container(JsonTree* out, int tag) {
        // 512 nested containers pass and the next one fails. This bounds the recursion, and with
        // it the stack a hostile or broken document can use.
        if (++depth_ > QN_JSON_MAX_DEPTH) return false;
        const char closing = tag == JSON_ARRAY ? ']' : '}';
        JsonTree node;
        if constexpr (Build) {
            node.reset(make_node(tag));
            if (!node) return false;
        }
        ++p_;
        skip_space();
        // The empty container is settled here, so the loop can demand an item after each comma:
        // "[1,]" fails because value is handed the bracket.
        if (*p_ != closing) {
            for (;;) {
                // node is empty in the checking parser, so element and member get NULL and touch
                // it only under Build.
                if (!(tag == JSON_ARRAY ? element(node.get()) : member(node.get()))) return false;
                skip_space();
                if (*p_ == closing) break;
                if (*p_ != ',') return false;
                ++p_;
                skip_space();
            }
        }
        ++p_;
        --depth_;
        *out = std::move(node);
        return true;
    }

    bool element(JsonNode* array) {
        JsonTree child;
        if (!value(&child)) return false;
        if constexpr (Build) qn_json_append_element(array, child.release());
        return true;
    }

    bool member(JsonNode* object) {
        if (*p_ != '"') return false;
        OwnedChars key;
        if (!string(&key)) return false;
        skip_space();
        if (*p_ != ':') return false;
        ++p_;
        skip_space();
        JsonTree child;
        if (!value(&child)) return false;
        if constexpr (Build) {
            // The key moves into the child without a second copy, which is why this links directly
            // and does not go through qn_json_append_member. Repeated names are all kept, in
            // document order.
            child->key = key.release();
            link_last(object, child.release());
        }
        return true;
    }
};

// The growing text of a serialisation; after a failed enlargement it holds nothing.
class TextBuilder {
public:
    ~TextBuilder() { free(start_); }

    // room may move the buffer, so cur_ can be used only after it has returned.
    bool put(const char* bytes, size_t n) {
        if (!room(n)) return false;
        memcpy(cur_, bytes, n);
        cur_ += n;
        return true;
    }
    bool put(const char* text) { return put(text, strlen(text)); }

    // Hands the buffer to the caller and leaves the builder empty. The terminator gets its room
    // only here, so even a builder without any text returns an allocated empty string; after a
    // failure the result is NULL.
    char* take() {
        if (!room(1)) return nullptr;
        *cur_ = '\0';
        char* text = start_;
        start_ = cur_ = end_ = nullptr;
        return text;
    }

    // Has the shape of JsonEscapeSink, with the builder itself as the context, so the escaper can
    // write straight into it.
    static bool sink(void* self, const char* bytes, size_t n) {
        return static_cast<TextBuilder*>(self)->put(bytes, n);
    }

private:
    char* start_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    // Stays set once memory ran out. Without it a later put would begin a new buffer and the
    // result would lack its beginning.
    bool failed_ = false;

    bool room(size_t n) {
        if (failed_) return false;
        if (static_cast<size_t>(end_ - cur_) >= n) return true;
        // With 10 bytes used of 16 and n = 20, the capacity doubles once: 32 - 10 = 22 is enough.
        // The used length is taken before realloc, since the old pointers are void afterwards.
        const size_t used = cur_ - start_;
        size_t capacity = start_ ? static_cast<size_t>(end_ - start_) : 16;
        while (capacity - used < n) capacity *= 2;
        char* grown = static_cast<char*>(realloc(start_, capacity));
        if (!grown) {
            // A failed realloc leaves the old block allocated, so it is freed here.
            free(start_);
            start_ = cur_ = end_ = nullptr;
            failed_ = true;
            return false;
        }
        start_ = grown;
        cur_ = grown + used;
        end_ = grown + capacity;
        return true;
    }
};

// A NULL text comes out as an empty pair of quotes, because the escaper accepts NULL and emits
// nothing.
bool emit_string(TextBuilder& out, const char* text) {
    return out.put("\"", 1) && qn_json_escape_to(text, 0, TextBuilder::sink, &out) && out.put("\"", 1);
}

bool emit_number(TextBuilder& out, double n) {
    char text[64];
    // Up to 16 significant digits without padding: 3.0 is written as 3 and 0.1 as 0.1. Infinity
    // and NaN print as words, which match_number refuses, so they become null; JSON has no form
    // for them.
    snprintf(text, sizeof text, "%.16g", n);
    const char* end = match_number(text);
    if (!end || *end != '\0') return out.put("null", 4);
    return out.put(text);
}

bool emit_units(TextBuilder& out, const char* unit, int count) {
    const size_t n = strlen(unit);
    for (int i = 0; i < count; ++i)
        if (!out.put(unit, n)) return false;
    return true;
}

// `unit` NULL writes the compact form.
bool emit_value(TextBuilder& out, const JsonNode* node, const char* unit, int level) {
    switch (node->tag) {
    case JSON_NULL: return out.put("null", 4);
    case JSON_BOOL: return node->bool_ ? out.put("true", 4) : out.put("false", 5);
    case JSON_STRING: return emit_string(out, node->string_);
    case JSON_NUMBER: return emit_number(out, node->number_);
    case JSON_ARRAY:
    case JSON_OBJECT: break;
    // An unknown tag still writes a value, so the text around it stays well formed.
    default: return out.put("null", 4);
    }
    const bool object = node->tag == JSON_OBJECT;
    if (!out.put(object ? "{" : "[", 1)) return false;
    // With a unit of two blanks, [1,2] puts the bracket, "  1,", "  2" and the closing bracket on
    // four lines. Each child ends its own line, and the tests of head keep an empty container as
    // [] on one line.
    if (unit && node->head && !out.put("\n", 1)) return false;
    for (const JsonNode* child = node->head; child; child = child->next) {
        if (unit && !emit_units(out, unit, level + 1)) return false;
        if (object) {
            // A member without a key is written with an empty name, since a bare value inside an
            // object would not parse.
            if (!emit_string(out, child->key ? child->key : "")) return false;
            if (!out.put(unit ? ": " : ":")) return false;
        }
        if (!emit_value(out, child, unit, level + 1)) return false;
        if (child->next && !out.put(",", 1)) return false;
        if (unit && !out.put("\n", 1)) return false;
    }
    if (unit && node->head && !emit_units(out, unit, level)) return false;
    return out.put(object ? "}" : "]", 1);
}

bool check_fault(char* message, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns false so that a caller can report and fail in one statement. message may be NULL;
// otherwise it needs room for 256 bytes.
bool check_fault(char* message, const char* fmt, ...) {
    if (message) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(message, 256, fmt, ap);
        va_end(ap);
    }
    return false;
}

bool check_children(const JsonNode* node, char* message) {
    if (node->head && !node->tail) return check_fault(message, "tail is NULL, but head is not");
    if (!node->head && node->tail) return check_fault(message, "head is NULL, but tail is not");
    if (node->head && node->head->prev) return check_fault(message, "First child's prev pointer is not NULL");
    const JsonNode* last = nullptr;
    for (const JsonNode* child = node->head; child; child = child->next) {
        if (child == node) return check_fault(message, "node is its own child");
        if (child->next == child) return check_fault(message, "child->next == child (cycle)");
        // A link back to the head is caught here. One back to a middle child fails the prev test
        // below, because that child's prev already names another node. So the walk ends even when
        // the list is a ring.
        if (child->next == node->head) return check_fault(message, "child->next == head (cycle)");
        if (child->parent != node) return check_fault(message, "child does not point back to parent");
        if (child->next && child->next->prev != child)
            return check_fault(message, "child->next does not point back to child");
        if (node->tag == JSON_ARRAY && child->key) return check_fault(message, "Array element's key is not NULL");
        if (node->tag == JSON_OBJECT && !child->key) return check_fault(message, "Object member's key is NULL");
        if (!qn_json_check(child, message)) return false;
        last = child;
    }
    if (last != node->tail)
        return check_fault(message,
                           "tail does not match pointer found by starting at head and following next links");
    return true;
}

// Plain bytes of an escaped text: printable ASCII but the quote and the backslash.
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

size_t escape_byte(unsigned char c, char* out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    char two = 0;
    switch (c) {
    case '"': two = '"'; break;
    case '\\': two = '\\'; break;
    case '\b': two = 'b'; break;
    case '\f': two = 'f'; break;
    case '\n': two = 'n'; break;
    case '\r': two = 'r'; break;
    case '\t': two = 't'; break;
    default: break;
    }
    if (two) {
        out[0] = '\\';
        out[1] = two;
        return 2;
    }
    if (c < 0x20) {
        memcpy(out, "\\u00", 4);
        out[4] = hex[c >> 4];
        out[5] = hex[c & 0xF];
        return 6;
    }
    memcpy(out, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no valid sequence
    return 3;
}

}  // namespace

// A NULL text, a syntax error, too deep a nesting and lack of memory all give NULL.
JsonNode* qn_json_decode(const char* text) {
    if (!text) return nullptr;
    JsonNode* root = nullptr;
    if (!Parser<true>(text).document(&root)) return nullptr;
    return root;
}

// Runs the same grammar as qn_json_decode without allocating nodes or strings.
bool qn_json_validate(const char* text) { return text && Parser<false>(text).document(nullptr); }

// A linear, case-sensitive search; when a name occurs twice the first member wins. A NULL or
// non-object argument gives NULL, so lookups can be chained and tested once at the end.
JsonNode* qn_json_find_member(JsonNode* object, const char* key) {
    if (!object || object->tag != JSON_OBJECT || !key) return nullptr;
    for (JsonNode* m = object->head; m; m = m->next)
        if (m->key && strcmp(m->key, key) == 0) return m;
    return nullptr;
}

// Walks from the head, so the cost grows with index; an index past the end gives NULL.
JsonNode* qn_json_find_element(JsonNode* array, int index) {
    if (!array || array->tag != JSON_ARRAY || index < 0) return nullptr;
    JsonNode* e = array->head;
    for (; e && index > 0; --index) e = e->next;
    return e;
}

JsonNode* qn_json_first_child(const JsonNode* node) {
    return node && is_container(node) ? node->head : nullptr;
}

// True only for a string node with at least one character. Other kinds and the empty string are
// refused, and qn_json_decode_string inherits that.
bool json_is_valid(JsonNode* node) { return node && node->tag == JSON_STRING && node->string_ && *node->string_; }

// *out is left alone when the node is refused; otherwise it gets a copy of its own, which the
// caller frees.
bool qn_json_decode_string(JsonNode* node, char** out) {
    if (!json_is_valid(node) || !out) return false;
    *out = strdup(node->string_);
    return *out != nullptr;
}

JsonNode* qn_json_mknull() { return make_node(JSON_NULL); }

// b is stored as given. The serialiser writes any non-zero value as true, but qn_json_check
// accepts only 0 and 1.
JsonNode* qn_json_mkbool(uint32_t b) {
    JsonNode* node = make_node(JSON_BOOL);
    if (node) node->bool_ = b;
    return node;
}

JsonNode* qn_json_mkstring(const char* text) {
    // NULL counts as an empty text, which keeps string_ set in the finished node. The owner frees
    // the copy if no node can be made.
    OwnedChars copy(strdup(text ? text : ""));
    if (!copy) return nullptr;
    JsonNode* node = make_node(JSON_STRING);
    if (node) node->string_ = copy.release();
    return node;
}

JsonNode* qn_json_mknumber(double n) {
    JsonNode* node = make_node(JSON_NUMBER);
    if (node) node->number_ = n;
    return node;
}

JsonNode* qn_json_mkarray() { return make_node(JSON_ARRAY); }
JsonNode* qn_json_mkobject() { return make_node(JSON_OBJECT); }

void qn_json_append_element(JsonNode* array, JsonNode* element) {
    if (array && element) link_last(array, element);
}

void qn_json_prepend_element(JsonNode* array, JsonNode* element) {
    if (array && element) link_first(array, element);
}

// The value is linked only once it has its key; if the key cannot be copied it stays unlinked and
// remains the caller's. Existing members are not searched, so appending the same key again adds a
// second member.
void qn_json_append_member(JsonNode* object, const char* key, JsonNode* value) {
    if (object && take_key(value, key)) link_last(object, value);
}

void qn_json_prepend_member(JsonNode* object, const char* key, JsonNode* value) {
    if (object && take_key(value, key)) link_first(object, value);
}

// The node itself survives and can be linked elsewhere. Its key goes because it belonged to the
// old membership, and an array element must not carry one.
void qn_json_remove_from_parent(JsonNode* node) {
    if (!node || !node->parent) return;
    JsonNode* parent = node->parent;
    if (node->prev)
        node->prev->next = node->next;
    else
        parent->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        parent->tail = node->prev;
    free(node->key);
    node->key = nullptr;
    node->parent = node->prev = node->next = nullptr;
}

// Frees children in order without recursion, so that no tree is too deep to free.
void qn_json_delete(JsonNode* node) {
    if (!node) return;
    // Detaching first keeps a surviving parent from pointing at freed memory.
    qn_json_remove_from_parent(node);
    JsonNode* cur = node;
    for (;;) {
        if (is_container(cur) && cur->head) {
            cur = cur->head;
            continue;
        }
        JsonNode* parent = cur->parent;
        JsonNode* next = cur->next;
        free(cur->key);
        if (cur->tag == JSON_STRING) free(cur->string_);
        const bool last = cur == node;
        free(cur);
        if (last) return;
        // Each freed child moves the parent's head on, so a container whose children are gone
        // looks like a leaf and is freed by the same path. For [1,[2]] the order is 1, 2, the
        // inner array, the outer array.
        parent->head = next;
        if (next) {
            next->prev = nullptr;
            cur = next;
        } else {
            parent->tail = nullptr;
            cur = parent;
        }
    }
}

char* qn_json_encode(const JsonNode* node) { return qn_json_stringify(node, nullptr); }

// space is the indentation repeated once per level, or NULL for the compact form. If memory runs
// out midway the builder's destructor frees the partial text.
char* qn_json_stringify(const JsonNode* node, const char* space) {
    if (!node) return nullptr;
    TextBuilder out;
    if (!emit_value(out, node, space, 0)) return nullptr;
    return out.take();
}

namespace {

// Bounded: the text ends after `length` bytes or at a NUL; otherwise at its NUL.
template <bool Bounded>
bool escape_text(const unsigned char* s, const unsigned char* end, JsonEscapeSink sink, void* context) {
    // run marks the first byte not yet handed over. Plain bytes and valid sequences only move s,
    // so a stretch of them reaches the sink in one call: a"b arrives as a, the escaped quote, and
    // b.
    const unsigned char* run = s;
    for (;;) {
        if constexpr (Bounded) {
            if (s == end) break;
        }
        const unsigned char c = *s;
        if (plain_byte(c)) {
            ++s;
            continue;
        }
        if (c >= 0x80) {
            // In the bounded form a character cut by the limit counts as invalid: C3 A9 with a
            // length of 1 yields U+FFFD.
            const size_t n = utf8_validate_cz(s, Bounded ? static_cast<size_t>(end - s) : SIZE_MAX);
            if (n) {
                s += n;
                continue;
            }
        }
        // The pending run goes out before the escape to keep the order, and before the NUL test so
        // that the text ahead of the NUL is not lost.
        if (s > run && !sink(context, reinterpret_cast<const char*>(run), s - run)) return false;
        if (c == 0) return true;
        char escaped[6];
        if (!sink(context, escaped, escape_byte(c, escaped))) return false;
        run = ++s;
    }
    return s == run || sink(context, reinterpret_cast<const char*>(run), s - run);
}

}  // namespace

bool qn_json_escape_to(const char* text, size_t length, JsonEscapeSink sink, void* context) {
    if (!text) return true;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // A length of 0 means the whole text up to its NUL.
    if (length == 0) return escape_text<false>(s, nullptr, sink, context);
    return escape_text<true>(s, s + length, sink, context);
}

// Gives the escaped text without the surrounding quotes, for callers that place it inside a string
// themselves; qn_json_encode_string adds them.
char* qn_json_encode_string_value(const char* text, size_t length) {
    TextBuilder out;
    if (!qn_json_escape_to(text, length, TextBuilder::sink, &out)) return nullptr;
    return out.take();
}

char* qn_json_encode_string(const char* text, size_t length) {
    TextBuilder out;
    if (!out.put("\"", 1) || !qn_json_escape_to(text, length, TextBuilder::sink, &out) || !out.put("\"", 1))
        return nullptr;
    return out.take();
}

bool qn_json_check(const JsonNode* node, char* message) {
    if (!node) return true;
    if (node->key && !utf8_text_valid(node->key)) return check_fault(message, "key contains invalid UTF-8");
    // The tag says which union member may be read, so it is checked before the switch touches any
    // of them.
    if (node->tag < 0 || node->tag > JSON_OBJECT)
        return check_fault(message, "tag is invalid (%u)", static_cast<unsigned>(node->tag));
    switch (node->tag) {
    case JSON_BOOL:
        if (node->bool_ != 0 && node->bool_ != 1)
            return check_fault(message, "bool_ is neither false (%d) nor true (%d)", 0, 1);
        return true;
    case JSON_STRING:
        if (!node->string_) return check_fault(message, "string_ is NULL");
        if (!utf8_text_valid(node->string_)) return check_fault(message, "string_ contains invalid UTF-8");
        return true;
    case JSON_ARRAY:
    case JSON_OBJECT: return check_children(node, message);
    default: return true;
    }
}
