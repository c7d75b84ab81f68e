/*
 * Feeds JSON text to a decoder, a validator, a printer and a structure checker, and compares what
 * they give with constant tables and hand-written expectations. Trees and texts the library hands
 * out go into JsonTree and JsonText owners, so an assertion that leaves a test early still
 * releases them. The parts check one another: a tree decoded from the grammar table must pass the
 * structure check, and printed compact text is decoded and printed again to show that it stays the
 * same. Other tests reach into the nodes and follow or change their links directly, which is how
 * the checker gets damaged trees to report.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <string>

namespace {

// Opens depth arrays and closes them again, so nested(3) is "[[[]]]" and its innermost array is
// empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Takes over the text and releases it on return, so a call can wrap an encoder's result directly.
// A null result turns into "<NULL>", which makes a comparison fail with a readable message where
// building a std::string from null would be undefined.
std::string text_of(char* owned) {
    JsonText text(owned);
    return text ? std::string(text.get()) : std::string("<NULL>");
}

// One text and whether it is a JSON document. The text is a std::string because some rows are
// built at run time by nested(); it reaches the parser through c_str(), so a row must not hold a
// raw NUL byte.
struct GrammarCase {
    const char* why;
    std::string text;
    bool valid;
};

const GrammarCase kGrammar[] = {
    {"white space around the document", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", true},
    {"bare number at top level", "42", true},
    {"bare string at top level", "\"x\"", true},
    {"bare literals", "null", true},
    {"true", "true", true},
    {"false", "false", true},
    {"empty containers", "[{},[]]", true},
    {"fraction and exponent", "-12.5e+3", true},
    {"upper-case exponent", "1E-2", true},
    {"minus zero", "-0", true},
    {"escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
    {"escaped code point", "\"\\u00e9\\u00C9\"", true},
    {"surrogate pair", "\"\\ud83d\\ude00\"", true},
    {"raw UTF-8 of two, three and four bytes", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
    {"DEL is an ordinary character", "\"\x7F\"", true},
    {"repeated keys", "{\"a\":1,\"a\":2}", true},
    {"nesting at the limit", nested(QN_JSON_MAX_DEPTH), true},
    {"empty text", "", false},
    {"only white space", "  ", false},
    {"trailing character", "1 x", false},
    {"trailing literal text", "nullx", false},
    {"two documents", "{}{}", false},
    {"leading zero", "01", false},
    {"leading plus", "+1", false},
    {"bare fraction", ".5", false},
    {"fraction without digits", "1.", false},
    {"exponent without digits", "1e", false},
    {"exponent sign without digits", "1e+", false},
    {"lone minus", "-", false},
    {"hex number", "0x10", false},
    {"capitalised literal", "True", false},
    {"cut literal", "nul", false},
    {"trailing comma in array", "[1,]", false},
    {"trailing comma in object", "{\"a\":1,}", false},
    {"missing comma", "[1 2]", false},
    {"missing colon", "{\"a\" 1}", false},
    {"key that is no string", "{1:2}", false},
    {"unclosed array", "[1", false},
    {"unclosed object", "{\"a\":1", false},
    {"unterminated string", "\"abc", false},
    {"backslash at the end", "\"abc\\", false},
    {"escaped code point zero", "\"\\u0000\"", false},
    {"lone low surrogate", "\"\\udc00\"", false},
    {"high surrogate at the end", "\"\\ud800\"", false},
    {"high surrogate before a plain escape", "\"\\ud800\\u0041\"", false},
    {"high surrogate before a character", "\"\\ud800x\"", false},
    {"short code point escape", "\"\\u12\"", false},
    {"unknown escape", "\"\\x41\"", false},
    {"raw tab in a string", "\"a\tb\"", false},
    {"raw newline in a string", "\"a\nb\"", false},
    {"invalid byte", "\"\xFF\"", false},
    {"overlong encoding", "\"\xC0\x80\"", false},
    {"encoded surrogate", "\"\xED\xA0\x80\"", false},
    {"code point above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
    {"cut sequence", "\"\xE2\x82\"", false},
    {"lone continuation byte", "\"\x80\"", false},
    {"nesting beyond the limit", nested(QN_JSON_MAX_DEPTH + 1), false},
    {"deep hostile nesting", std::string(100000, '['), false},
};

TEST(JsonGrammar, DecodeAndValidateAgreeWithTheTable) {
    // The same text goes to the decoder and the validator, so a rule changed in one of them alone
    // shows up as a failing row.
    for (const auto& c : kGrammar) {
        JsonTree tree(qn_json_decode(c.text.c_str()));
        EXPECT_EQ(tree != nullptr, c.valid) << c.why;
        EXPECT_EQ(qn_json_validate(c.text.c_str()), c.valid) << c.why;
        // Accepting a text is not enough: the tree built from it must have consistent links, keys
        // and values. The checker takes a null message buffer when the reason is not wanted.
        if (tree) {
            EXPECT_TRUE(qn_json_check(tree.get(), nullptr)) << c.why;
        }
    }
    EXPECT_EQ(qn_json_decode(nullptr), nullptr);
    EXPECT_FALSE(qn_json_validate(nullptr));
}

TEST(JsonGrammar, NumbersConvertLikeStrtod) {
    // The range ends are accepted, not refused: 1e400 overflows to infinity and 1e-400 underflows
    // to zero, as strtod gives them.
    JsonTree a(qn_json_decode("[1.5e3,-0,1e400,1e-400,0.1]"));
    ASSERT_TRUE(a);
    EXPECT_EQ(qn_json_find_element(a.get(), 0)->number_, 1500.0);
    const double minus_zero = qn_json_find_element(a.get(), 1)->number_;
    EXPECT_EQ(minus_zero, 0.0);
    // The sign needs a check of its own, because -0.0 == 0.0 holds and the comparison above would
    // pass for a plain zero too.
    EXPECT_TRUE(std::signbit(minus_zero));
    EXPECT_TRUE(std::isinf(qn_json_find_element(a.get(), 2)->number_));
    EXPECT_EQ(qn_json_find_element(a.get(), 3)->number_, 0.0);
    // An exact comparison on purpose: the parser must reach the same nearest double as the
    // compiler does for the literal 0.1.
    EXPECT_EQ(qn_json_find_element(a.get(), 4)->number_, 0.1);
}

// Covers results of one to four UTF-8 bytes. For the pair D83D DE00 the code point is 0x10000 +
// 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80. The pair DBFF DFFF is the highest one and
// gives U+10FFFF.
TEST(JsonGrammar, EscapesDecodeToUtf8) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t"},
        {"\"\\u0041\"", "A"},
    };
    for (const auto& c : cases) {
        JsonTree tree(qn_json_decode(c.json));
        // ASSERT and not EXPECT, since the next lines read through the pointer.
        ASSERT_TRUE(tree) << c.json;
        ASSERT_EQ(tree->tag, JSON_STRING);
        EXPECT_STREQ(tree->string_, c.text) << c.json;
    }
}

TEST(JsonTree, RepeatedKeysStayInOrderAndLookupsAreExact) {
    JsonTree tree(qn_json_decode("{\"a\":1,\"A\":2,\"a\":3}"));
    ASSERT_TRUE(tree);
    // With a key present twice the lookup gives the first one, so 1 and not 3. Keys differ by
    // case, and a missing key gives null.
    EXPECT_EQ(qn_json_find_member(tree.get(), "a")->number_, 1);
    EXPECT_EQ(qn_json_find_member(tree.get(), "A")->number_, 2);
    EXPECT_EQ(qn_json_find_member(tree.get(), "b"), nullptr);
    JsonNode* first = qn_json_first_child(tree.get());
    // Guards the chain of pointers that the following lines walk: three members, the two "a"
    // entries with "A" between them.
    ASSERT_TRUE(first && first->next && first->next->next);
    EXPECT_EQ(first->next->next->number_, 3);
    EXPECT_EQ(first->next->next, tree->tail);
    EXPECT_EQ(first->next->prev, first);
    EXPECT_EQ(first->parent, tree.get());
    EXPECT_EQ(qn_json_find_member(nullptr, "a"), nullptr);
    // The first child is a number, and asking a node that is no object for a member gives null
    // just as a null node does.
    EXPECT_EQ(qn_json_find_member(first, "a"), nullptr);
}

TEST(JsonTree, ElementLookupRefusesOutOfRange) {
    JsonTree tree(qn_json_decode("[10,20]"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(qn_json_find_element(tree.get(), 1)->number_, 20);
    // Index 2 is the first one past a two-element array; it and a negative index both give null.
    EXPECT_EQ(qn_json_find_element(tree.get(), 2), nullptr);
    EXPECT_EQ(qn_json_find_element(tree.get(), -1), nullptr);
    EXPECT_EQ(qn_json_find_element(nullptr, 0), nullptr);
    // The head is the number 10, which has no children, so it is answered like a null node.
    EXPECT_EQ(qn_json_first_child(tree->head), nullptr);
    EXPECT_EQ(qn_json_first_child(nullptr), nullptr);
}

TEST(JsonTree, DecodeStringCopiesOnlyNonEmptyStrings) {
    JsonTree tree(qn_json_decode("[\"abc\",\"\",1]"));
    ASSERT_TRUE(tree);
    // On success the caller gets a copy of its own, which text_of releases.
    char* out = nullptr;
    ASSERT_TRUE(qn_json_decode_string(qn_json_find_element(tree.get(), 0), &out));
    EXPECT_EQ(text_of(out), "abc");
    char sentinel = 0;
    // The address of a local serves as a mark: if a refused call wrote to its output, even a null,
    // the comparison below would notice.
    char* untouched = &sentinel;
    // An empty string, a number and a null node are refused alike, so a false result does not tell
    // a caller which of them it met.
    EXPECT_FALSE(qn_json_decode_string(qn_json_find_element(tree.get(), 1), &untouched));
    EXPECT_FALSE(qn_json_decode_string(qn_json_find_element(tree.get(), 2), &untouched));
    EXPECT_FALSE(qn_json_decode_string(nullptr, &untouched));
    EXPECT_EQ(untouched, &sentinel);
    EXPECT_FALSE(qn_json_decode_string(qn_json_find_element(tree.get(), 0), nullptr));
    // json_is_valid asks about a value, not about syntax: the node with "abc" passes, while the
    // empty string node and a null node fail.
    EXPECT_TRUE(json_is_valid(qn_json_find_element(tree.get(), 0)));
    EXPECT_FALSE(json_is_valid(qn_json_find_element(tree.get(), 1)));
    EXPECT_FALSE(json_is_valid(nullptr));
}

TEST(JsonTree, BuildLinkAndUnlink) {
    JsonTree object(qn_json_mkobject());
    // Appending "b" and then prepending "a" gives the order a, b, which the encoded text below
    // confirms.
    qn_json_append_member(object.get(), "b", qn_json_mknumber(2));
    qn_json_prepend_member(object.get(), "a", qn_json_mkbool(1));
    // The array is linked into the object while still empty and filled afterwards. From then on it
    // belongs to the object, so the plain pointer is just a way to reach it.
    JsonNode* list = qn_json_mkarray();
    qn_json_append_member(object.get(), "c", list);
    qn_json_append_element(list, qn_json_mkstring("y"));
    qn_json_prepend_element(list, qn_json_mknull());
    EXPECT_EQ(text_of(qn_json_encode(object.get())), "{\"a\":true,\"b\":2,\"c\":[null,\"y\"]}");
    EXPECT_TRUE(qn_json_check(object.get(), nullptr));

    JsonNode* b = qn_json_find_member(object.get(), "b");
    // Unlinking clears the key and the parent but keeps the node alive, so it is the test's own to
    // delete.
    qn_json_remove_from_parent(b);
    EXPECT_EQ(b->key, nullptr);
    EXPECT_EQ(b->parent, nullptr);
    qn_json_delete(b);
    // Deleting a node that is still linked takes it out of its parent first. After this line "y"
    // is both head and tail; the next deletion empties the list, and both pointers must be null
    // for the array to print as [].
    qn_json_delete(list->head);
    qn_json_delete(list->tail);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(text_of(qn_json_encode(object.get())), "{\"a\":true,\"c\":[]}");
    EXPECT_TRUE(qn_json_check(object.get(), nullptr));
    qn_json_delete(nullptr);
}

// Builds a tree 200000 arrays deep and deletes it on a thread with a small
// stack, where a deletion that recursed would overflow; 0 when it was deleted.
void* build_and_delete_deep_tree(void*) {
    JsonTree root(qn_json_mkarray());
    JsonNode* inner = root.get();
    for (int i = 0; i < 200000; ++i) {
        JsonNode* next = qn_json_mkarray();
        qn_json_append_element(inner, next);
        // A sibling after each nested array means that deletion can't simply follow one chain
        // down; it has to come back to each level for the node that is left.
        qn_json_append_element(inner, qn_json_mkstring("sibling"));
        inner = next;
    }
    // Deletes on this thread's stack of 256 KiB. That is 262144 bytes for 200000 levels, little
    // more than one byte a level, so one call frame for each level could not fit.
    root.reset();
    return nullptr;
}

TEST(JsonTree, DeletingAVeryDeepTreeDoesNotRecurse) {
    // The threadsafe style starts the test program anew for the child instead of going on in a
    // bare fork, which suits a statement that creates threads. An overflow ends the child by a
    // signal and a thread that can't be created ends it with code 2, so neither passes for exit
    // code 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own, so that an overflow fails this test, not the program.
    EXPECT_EXIT(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 256 * 1024);
            pthread_t thread;
            if (pthread_create(&thread, &attr, build_and_delete_deep_tree, nullptr) != 0) _exit(2);
            pthread_join(thread, nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// One input with both printed forms: compact is what a null indent gives, indented what an indent
// of two spaces gives.
struct StringifyCase {
    const char* json;
    const char* compact;
    const char* indented;
};

// Numbers are printed with up to 16 significant digits, so 123456789012345678 comes back as
// 1.234567890123457e+17 and loses its last digits. 1e400 was read as infinity, which JSON can't
// express, and is printed as null. Empty containers stay on one line even when indented.
const StringifyCase kStringify[] = {
    {"{\"a\":[1,2],\"b\":{}}", "{\"a\":[1,2],\"b\":{}}", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
    {"[]", "[]", "[]"},
    {"[[],{\"k\":null}]", "[[],{\"k\":null}]", "[\n  [],\n  {\n    \"k\": null\n  }\n]"},
    {"0.1", "0.1", "0.1"},
    {"1e21", "1e+21", "1e+21"},
    {"-0", "-0", "-0"},
    {"1e400", "null", "null"},
    {"123456789012345678", "1.234567890123457e+17", "1.234567890123457e+17"},
    {"\"a\\u0001\\t\\\"\"", "\"a\\u0001\\t\\\"\"", "\"a\\u0001\\t\\\"\""},
    {"{\"\\n\":true}", "{\"\\n\":true}", "{\n  \"\\n\": true\n}"},
};

TEST(JsonStringify, CompactAndIndentedForms) {
    for (const auto& c : kStringify) {
        JsonTree tree(qn_json_decode(c.json));
        ASSERT_TRUE(tree) << c.json;
        EXPECT_EQ(text_of(qn_json_stringify(tree.get(), nullptr)), c.compact) << c.json;
        EXPECT_EQ(text_of(qn_json_stringify(tree.get(), "  ")), c.indented) << c.json;
        // Compact text has to be a fixed point: decoding and encoding it again may not change a
        // byte, even where the first pass rounded a number or replaced it by null.
        JsonTree again(qn_json_decode(c.compact));
        ASSERT_TRUE(again) << c.compact;
        EXPECT_EQ(text_of(qn_json_encode(again.get())), c.compact);
    }
    EXPECT_EQ(qn_json_stringify(nullptr, nullptr), nullptr);
}

TEST(JsonStringify, NonFiniteNumbersBecomeNull) {
    // JSON text has no spelling for NaN, so the nodes are made directly instead of being decoded.
    for (double n : {NAN, -NAN, INFINITY, -INFINITY}) {
        JsonTree node(qn_json_mknumber(n));
        EXPECT_EQ(text_of(qn_json_encode(node.get())), "null");
    }
}

// A length of 0 means up to the terminating NUL; another length is the most bytes to read, and a
// NUL before that still ends the text.
struct EscapeCase {
    std::string text;
    size_t length;
    const char* escaped;
};

// Each byte that is not part of valid UTF-8 becomes one U+FFFD (EF BF BD), so the cut sequence E2
// 82 yields two. A length can cut a character as well: C3 A9 with length 1 yields one. Slash and
// DEL pass unchanged. Rows with a NUL inside use the std::string constructor with a count, as a
// bare literal would end at the NUL. The literal before "b" is split because b is a hex digit and
// would be read into the \x escape.
const EscapeCase kEscapes[] = {
    {"\t", 0, "\\t"},
    {"\x01", 0, "\\u0001"},
    {"\x1F", 0, "\\u001F"},
    {"\xFF", 0, "\xEF\xBF\xBD"},
    {"\xC3\xA9", 0, "\xC3\xA9"},
    {"\b\f\n\r\"\\/\x7F", 0, "\\b\\f\\n\\r\\\"\\\\/\x7F"},
    {"a\xFF\xFE" "b", 0, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
    {"\xE2\x82", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {std::string("ab\0cd", 5), 5, "ab"},
    {std::string("ab\0", 3), 3, "ab"},
    {"\xC3\xA9", 1, "\xEF\xBF\xBD"},
    {"abc", 2, "ab"},
    {"", 0, ""},
};

TEST(JsonEscape, EncodeStringValueTable) {
    for (const auto& c : kEscapes) {
        EXPECT_EQ(text_of(qn_json_encode_string_value(c.text.data(), c.length)), c.escaped) << c.text;
        // The second function must give the same escaped text, just with quotes around it.
        EXPECT_EQ(text_of(qn_json_encode_string(c.text.data(), c.length)), std::string("\"") + c.escaped + "\"");
    }
}

TEST(JsonCheck, ReportsTheFirstFault) {
    char message[256];
    {
        JsonTree array(qn_json_decode("[1,2]"));
        // The key is a heap copy because the node holds it as its own, like the keys that the
        // decoder makes.
        array->head->key = strdup("k");
        EXPECT_FALSE(qn_json_check(array.get(), message));
        EXPECT_STREQ(message, "Array element's key is not NULL");
    }
    {
        JsonTree object(qn_json_decode("{\"a\":1,\"b\":2}"));
        JsonNode* saved = object->tail;
        // The walk from head ends at "b" while tail now points at "a", which is the mismatch
        // reported. The true tail is put back afterwards, so that the bad key is the one fault
        // left for the next check.
        object->tail = object->head;
        EXPECT_FALSE(qn_json_check(object.get(), message));
        EXPECT_STREQ(message, "tail does not match pointer found by starting at head and following next links");
        object->tail = saved;
        // Overwrites the key "a" in place with FF, a byte that occurs nowhere in UTF-8.
        object->head->key[0] = '\xFF';
        EXPECT_FALSE(qn_json_check(object.get(), message));
        EXPECT_STREQ(message, "key contains invalid UTF-8");
    }
    {
        // The constructor keeps the 2 as given instead of turning it into 1, which lets the
        // checker find it.
        JsonTree node(qn_json_mkbool(2));
        EXPECT_FALSE(qn_json_check(node.get(), message));
        EXPECT_STREQ(message, "bool_ is neither false (0) nor true (1)");
        node->tag = 9;
        EXPECT_FALSE(qn_json_check(node.get(), message));
        EXPECT_STREQ(message, "tag is invalid (9)");
        // Tag and value are both repaired, so the last check passes and the owner deletes a
        // well-formed node.
        node->tag = JSON_BOOL;
        node->bool_ = 1;
        EXPECT_TRUE(qn_json_check(node.get(), nullptr));
    }
}

}  // namespace
