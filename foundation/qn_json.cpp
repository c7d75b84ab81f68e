// The streaming JSON writer. Text goes straight into the stream's buffer,
// which lives in the writer; nothing is allocated per value.
#include "foundation/qn_json.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/json.h"
#include "foundation/qn_logging.h"

namespace {

constexpr int kMaxDepth = 63;
constexpr size_t kNumberBuffer = 260;

// State of a level: nothing written yet, a member name waits for its value,
// at least one value written.
enum LevelState : int { EMPTY = 0, NAMED = 1, FILLED = 2 };

struct JsonOutLevel {
    int kind;  // 0 root, JSON_ARRAY, JSON_OBJECT
    int state;
};

// A newline and 128 blanks: the indentation of every depth up to 63.
constexpr auto kIndent = [] {
    std::array<char, 129> text{};
    text[0] = '\n';
    for (size_t i = 1; i < text.size(); ++i) text[i] = ' ';
    return text;
}();
static_assert(kIndent.size() >= 1 + 2 * kMaxDepth);

}  // namespace

struct _jsonOutFile {
    JsonOutLevel level[kMaxDepth + 1];
    int depth;
    int pretty;
    int quoted;
    FILE* stream;
    char buffer[4096];  // the stream's buffer, handed over with setvbuf
};

namespace {

struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    void release() { fd = -1; }
};

void report(const char* message) { qn_log(2, 0, "%s", message); }

// Copies into the free room of the stream's buffer where it suffices, as
// putc_unlocked does for one byte; the stream itself handles a full buffer.
bool put(_jsonOutFile* out, const char* bytes, size_t n) {
#ifdef __GLIBC__
    FILE* stream = out->stream;
    if (static_cast<size_t>(stream->_IO_write_end - stream->_IO_write_ptr) >= n) {
        memcpy(stream->_IO_write_ptr, bytes, n);
        stream->_IO_write_ptr += n;
        return true;
    }
#endif
    return fwrite_unlocked(bytes, 1, n, out->stream) == n;
}
bool put(_jsonOutFile* out, char c) { return putc_unlocked(c, out->stream) != EOF; }

bool stream_sink(void* out, const char* bytes, size_t n) { return put(static_cast<_jsonOutFile*>(out), bytes, n); }

void write_indent(_jsonOutFile* out, int depth) {
    if (!put(out, kIndent.data(), 1 + 2 * static_cast<size_t>(depth))) report("newline_indent");
}

JsonOutLevel& current(_jsonOutFile* out) { return out->level[out->depth]; }

void value_prefix(_jsonOutFile* out) {
    JsonOutLevel& level = current(out);
    if (out->depth == 0 && level.state != EMPTY) {
        report("Can not write a second root value");
        return;
    }
    if (level.kind == JSON_OBJECT) {
        if (level.state == NAMED)
            level.state = FILLED;
        else
            report("Expected member name before value");
        return;
    }
    if (level.state == FILLED && !put(out, ',')) report("comma");
    if (level.kind == JSON_ARRAY && out->pretty) write_indent(out, out->depth);
    level.state = FILLED;
}

void open_container(_jsonOutFile* out, int kind, char bracket, const char* operation) {
    if (!out) return;
    value_prefix(out);
    if (!put(out, bracket)) report(operation);
    if (out->depth >= kMaxDepth) {
        report("push failed.  Structure is too deeply nested.");
        return;
    }
    ++out->depth;
    current(out) = {kind, EMPTY};
}

void close_container(_jsonOutFile* out, int kind, char bracket, const char* operation, const char* not_open) {
    if (!out) return;
    JsonOutLevel& level = current(out);
    if (kind == JSON_OBJECT && level.state == NAMED) {
        report("Can't close object after member name.  Value is required.");
        return;
    }
    if (level.kind != kind) {
        report(not_open);
        return;
    }
    const int state = level.state;
    level = {0, EMPTY};
    --out->depth;
    if (state == FILLED && out->pretty) write_indent(out, out->depth);
    if (!put(out, bracket)) report(operation);
}

// A formatted value in the number buffer, with room for its quotes.
struct ValueText {
    char bytes[kNumberBuffer + 2];
    size_t length = 0;
    char* digits() { return bytes + 1; }
    char* limit() { return bytes + 1 + kNumberBuffer - 1; }  // the buffer keeps room for a NUL
};

void write_value_text(_jsonOutFile* out, ValueText& text, bool quoted, const char* failure) {
    value_prefix(out);
    bool ok;
    if (quoted) {
        text.bytes[0] = '"';
        text.bytes[text.length + 1] = '"';
        ok = put(out, text.bytes, text.length + 2);
    } else {
        ok = put(out, text.digits(), text.length);
    }
    if (!ok) report(failure);
}

template <class T>
bool format_decimal(ValueText& text, T value) {
    auto [end, ec] = std::to_chars(text.digits(), text.limit(), value);
    text.length = ec == std::errc() ? static_cast<size_t>(end - text.digits()) : 0;
    return ec == std::errc();
}

// "0x" and at least two hex digits, in the case asked for.
template <class T>
bool format_hex(ValueText& text, T value, bool upper) {
    char* d = text.digits();
    d[0] = '0';
    d[1] = 'x';
    auto [end, ec] = std::to_chars(d + 2, text.limit(), value, 16);
    if (ec != std::errc()) {
        text.length = 0;
        return false;
    }
    if (end - (d + 2) == 1) {
        d[3] = d[2];
        d[2] = '0';
        ++end;
    }
    if (upper)
        for (char* c = d + 2; c < end; ++c)
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    text.length = end - d;
    return true;
}

void write_decimal_value(_jsonOutFile* out, auto value, const char* convert_failure) {
    if (!out) return;
    ValueText text;
    if (!format_decimal(text, value)) report(convert_failure);
    write_value_text(out, text, out->quoted, "error qn_jsonWriteNumericValue");
}

void write_hex_value(_jsonOutFile* out, auto value, bool upper, const char* convert_failure) {
    if (!out) return;
    ValueText text;
    if (!format_hex(text, value, upper)) report(convert_failure);
    write_value_text(out, text, true, "error qn_jsonWriteStringValue");
}

}  // namespace

_jsonOutFile* qn_jsonOutfileFromFile(FILE* stream) {
    auto* out = static_cast<_jsonOutFile*>(calloc(1, sizeof(_jsonOutFile)));
    if (!out) {
        report("calloc failed");
        if (stream) fclose(stream);  // the stream was handed over; nobody else closes it
        return nullptr;
    }
    if (!stream) {
        report("dup failed");
        free(out);
        return nullptr;
    }
    setvbuf(stream, out->buffer, _IOFBF, sizeof out->buffer);
    out->stream = stream;
    out->depth = 0;
    out->pretty = 1;
    out->quoted = 1;
    return out;
}

_jsonOutFile* qn_jsonOutfileFromFileDesc(int fd) {
    Descriptor copy(dup(fd));
    FILE* stream = copy.fd >= 0 ? fdopen(copy.fd, "w") : nullptr;
    if (stream) copy.release();
    return qn_jsonOutfileFromFile(stream);
}

_jsonOutFile* qn_openJsonOutfile(const char* path) {
    const Descriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0664));
    if (file.fd < 0) {
        report("open failed");
        return nullptr;
    }
    return qn_jsonOutfileFromFileDesc(file.fd);
}

void qn_closeJsonOutfile(_jsonOutFile* out) {
    if (!out || !out->stream) return;
    if (out->depth != 0) report("Uneven number of object/array open/close operations");
    if (out->pretty) write_indent(out, out->depth);
    if (fclose(out->stream) != 0) report("close failed");
    free(out);
}

void qn_jsonOutfilePrettyPrint(_jsonOutFile* out, int on) {
    if (out) out->pretty = on;
}

void qn_jsonOutfileUseQuotes(_jsonOutFile* out, int on) {
    if (out) out->quoted = on;
}

void qn_jsonStringValue(_jsonOutFile* out, const char* text) {
    if (!out) return;
    value_prefix(out);
    if (!text) text = "";
    if (!(put(out, '"') && put(out, text, strlen(text)) && put(out, '"'))) report("error qn_jsonWriteStringValue");
}

void qn_jsonEscapeStringValue(_jsonOutFile* out, const char* text) {
    if (!out) return;
    value_prefix(out);
    if (!(put(out, '"') && qn_json_escape_to(text, 0, stream_sink, out) && put(out, '"')))
        report("error qn_jsonWriteStringValue");
}

void qn_jsonULValue(_jsonOutFile* out, unsigned long value) {
    write_decimal_value(out, value, "convert unsigned long to str");
}

void qn_jsonU64Value(_jsonOutFile* out, uint64_t value) { write_decimal_value(out, value, "convert uint64_t to str"); }

void qn_jsonSignedValue(_jsonOutFile* out, int value) { write_decimal_value(out, value, "convert int to str"); }

void qn_jsonDoubleValue(_jsonOutFile* out, double value) {
    if (!out) return;
    ValueText text;
    // Six decimals, as "%f"; a value too long for the number buffer is not cut short.
    auto [end, ec] = std::to_chars(text.digits(), text.limit(), value, std::chars_format::fixed, 6);
    if (ec == std::errc())
        text.length = end - text.digits();
    else
        report("convert double to str");
    write_value_text(out, text, out->quoted, "error qn_jsonWriteNumericValue");
}

void qn_jsonHexValue(_jsonOutFile* out, int value) {
    write_hex_value(out, static_cast<unsigned>(value), false, "convert int to str");
}

void qn_jsonHex64Value(_jsonOutFile* out, uint64_t value) {
    write_hex_value(out, value, true, "convert uint64_t to str");
}

void qn_jsonJsonNode(_jsonOutFile* out, JsonNode* node) {
    if (!out || !node) return;
    JsonText text(qn_json_stringify(node, out->pretty ? "  " : nullptr));
    if (!text) return;
    value_prefix(out);
    if (!put(out, text.get(), strlen(text.get()))) report("qn_jsonJsonObject");
}

void qn_jsonArrayOpen(_jsonOutFile* out) { open_container(out, JSON_ARRAY, '[', "qn_jsonArrayOpen"); }
void qn_jsonObjectOpen(_jsonOutFile* out) { open_container(out, JSON_OBJECT, '{', "qn_jsonObjectOpen"); }

void qn_jsonArrayClose(_jsonOutFile* out) {
    close_container(out, JSON_ARRAY, ']', "qn_jsonArrayClose", "Array not open.  Close failed.");
}

void qn_jsonObjectClose(_jsonOutFile* out) {
    close_container(out, JSON_OBJECT, '}', "qn_jsonObjectClose", "Object not open.  Close failed.");
}

void qn_jsonMemberName(_jsonOutFile* out, const char* name) {
    if (!out) return;
    JsonOutLevel& level = current(out);
    if (level.kind != JSON_OBJECT) {
        report("Can't add member name outside of an object");
        return;
    }
    if (level.state == NAMED) {
        report("Two member names in a row.  A value must follow a member name.");
        return;
    }
    if (level.state == FILLED && !put(out, ',')) report("comma");
    if (out->pretty) write_indent(out, out->depth);
    level.state = NAMED;
    if (!name) name = "";
    if (!(put(out, '"') && put(out, name, strlen(name)) && put(out, "\" : ", 4))) report("qn_jsonMemberName");
}

void qn_jsonNamedStringValue(_jsonOutFile* out, const char* name, const char* text) {
    qn_jsonMemberName(out, name);
    qn_jsonStringValue(out, text);
}

void qn_jsonNamedEscapeStringValue(_jsonOutFile* out, const char* name, const char* text) {
    qn_jsonMemberName(out, name);
    qn_jsonEscapeStringValue(out, text);
}

void qn_jsonNamedU64Value(_jsonOutFile* out, const char* name, uint64_t value) {
    qn_jsonMemberName(out, name);
    qn_jsonU64Value(out, value);
}

void qn_jsonNamedHexValue(_jsonOutFile* out, const char* name, int value) {
    qn_jsonMemberName(out, name);
    qn_jsonHexValue(out, value);
}

void qn_jsonNamedHex64Value(_jsonOutFile* out, const char* name, uint64_t value) {
    qn_jsonMemberName(out, name);
    qn_jsonHex64Value(out, value);
}

void qn_jsonNamedJsonNode(_jsonOutFile* out, const char* name, JsonNode* node) {
    qn_jsonMemberName(out, name);
    qn_jsonJsonNode(out, node);
}

void qn_jsonNamedSignedValue(_jsonOutFile* out, const char* name, int value) {
    qn_jsonMemberName(out, name);
    qn_jsonSignedValue(out, value);
}
