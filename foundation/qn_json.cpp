// The streaming JSON writer. Text goes straight into the writer's own buffer,
// written out with write() when full, or first through a gzip stream for a
// gzipped file; nothing is allocated per value.
#include "foundation/qn_json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"

namespace {

constexpr int kMaxDepth = 63;
constexpr size_t kNumberBuffer = 260;
// A data file compresses to a few KiB: it leaves in one or two writes.
constexpr size_t kGzipOutput = 32 * 1024;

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

// The gzip stream under a writer: the text is compressed as it is written, as
// zlib's own gzip files are (default level, the same window and memory).
struct GzipStream {
    z_stream z;
    unsigned char output[kGzipOutput];
};

}  // namespace

struct _jsonOutFile {
    JsonOutLevel level[kMaxDepth + 1];
    int depth;
    int pretty;
    int quoted;
    int compact_names;
    int fd;
    GzipStream* gzip;  // null for plain text
    bool sync;         // a regular file the writer opened: fsync before closing
    // errno of the first failed write, 0 while every byte went out. It sticks:
    // later text is dropped, and closing reports the file as failed.
    int error;
    bool error_logged;
    size_t used;
    char buffer[4096];
};

namespace {

using agent_utils::Fd;

void report(const char* message) { qn_log(2, 0, "%s", message); }

// Logs a writer's first failed write only: on a full disk every value would fail.
void report_write(_jsonOutFile* out, const char* operation) {
    if (out->error_logged) return;
    out->error_logged = true;
    char text[128];
    qn_log(2, 0, "%s (%s)", operation, strerror_r(out->error, text, sizeof text));
}

bool write_through(_jsonOutFile* out, const char* bytes, size_t n) {
    while (n > 0 && out->error == 0) {
        const ssize_t done = write(out->fd, bytes, n);
        if (done > 0) {
            bytes += done;
            n -= static_cast<size_t>(done);
        } else if (done == 0 || errno != EINTR) {
            out->error = done == 0 ? EIO : errno;
        }
    }
    return out->error == 0;
}

bool write_gzip_output(_jsonOutFile* out) {
    z_stream& z = out->gzip->z;
    const size_t n = sizeof out->gzip->output - z.avail_out;
    z.next_out = out->gzip->output;
    z.avail_out = sizeof out->gzip->output;
    return write_through(out, reinterpret_cast<const char*>(out->gzip->output), n);
}

// Compresses n bytes (Z_NO_FLUSH) or the stream's end (Z_FINISH), writing the
// output whenever its buffer is full, and at the end.
bool deflate_through(_jsonOutFile* out, const char* bytes, size_t n, int mode) {
    z_stream& z = out->gzip->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z.avail_in = static_cast<uInt>(n);
    while (out->error == 0) {
        if (z.avail_out == 0 && !write_gzip_output(out)) break;
        const int rc = deflate(&z, mode);
        if (rc == Z_STREAM_END) return write_gzip_output(out);
        if (rc != Z_OK && rc != Z_BUF_ERROR) out->error = EIO;
        if (mode == Z_NO_FLUSH && z.avail_in == 0) break;
    }
    return out->error == 0;
}

// Pieces the gzip stream's 32-bit counts can take.
bool sink(_jsonOutFile* out, const char* bytes, size_t n) {
    if (!out->gzip) return write_through(out, bytes, n);
    constexpr size_t kMost = 1u << 30;
    for (; n > kMost; bytes += kMost, n -= kMost)
        if (!deflate_through(out, bytes, kMost, Z_NO_FLUSH)) return false;
    return deflate_through(out, bytes, n, Z_NO_FLUSH);
}

bool flush(_jsonOutFile* out) {
    const size_t n = out->used;
    out->used = 0;
    return out->error == 0 && sink(out, out->buffer, n);
}

bool put_past_the_buffer(_jsonOutFile* out, const char* bytes, size_t n) {
    if (!flush(out)) return false;
    if (n > sizeof out->buffer) return sink(out, bytes, n);
    memcpy(out->buffer, bytes, n);
    out->used = n;
    return true;
}

// Text that fits is only copied. After a failed write the buffer is never
// written again (flush refuses), so what is copied then is dropped.
inline bool put(_jsonOutFile* out, const char* bytes, size_t n) {
    if (n > sizeof out->buffer - out->used) return put_past_the_buffer(out, bytes, n);
    memcpy(out->buffer + out->used, bytes, n);
    out->used += n;
    return true;
}
bool put(_jsonOutFile* out, char c) { return put(out, &c, 1); }

bool stream_sink(void* out, const char* bytes, size_t n) { return put(static_cast<_jsonOutFile*>(out), bytes, n); }

void write_indent(_jsonOutFile* out, int depth) {
    if (!put(out, kIndent.data(), 1 + 2 * static_cast<size_t>(depth))) report_write(out, "newline_indent");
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
    if (level.state == FILLED && !put(out, ',')) report_write(out, "comma");
    if (level.kind == JSON_ARRAY && out->pretty) write_indent(out, out->depth);
    level.state = FILLED;
}

void open_container(_jsonOutFile* out, int kind, char bracket, const char* operation) {
    if (!out) return;
    value_prefix(out);
    if (!put(out, bracket)) report_write(out, operation);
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
    if (!put(out, bracket)) report_write(out, operation);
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
    if (!ok) report_write(out, failure);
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

namespace {

void release(_jsonOutFile* out) {
    if (out->gzip) deflateEnd(&out->gzip->z);
    free(out->gzip);
    free(out);
}

bool start_gzip(_jsonOutFile* out) {
    out->gzip = static_cast<GzipStream*>(calloc(1, sizeof(GzipStream)));
    if (!out->gzip) return false;
    z_stream& z = out->gzip->z;
    // 16 + 15 window bits: a gzip wrapper around the deflate stream.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        free(std::exchange(out->gzip, nullptr));
        return false;
    }
    z.next_out = out->gzip->output;
    z.avail_out = sizeof out->gzip->output;
    return true;
}

// The writer takes the descriptor over; NULL (and the descriptor closed) when it cannot be made.
_jsonOutFile* writer_on(Fd& file, bool sync = false, bool gzip = false) {
    if (!file.ok()) {
        report("dup failed");
        return nullptr;
    }
    auto* out = static_cast<_jsonOutFile*>(calloc(1, sizeof(_jsonOutFile)));
    if (!out) {
        report("calloc failed");
        return nullptr;
    }
    if (gzip && !start_gzip(out)) {
        report("deflateInit2 failed");
        release(out);
        return nullptr;
    }
    out->fd = file.release();
    out->sync = sync;
    out->depth = 0;
    out->pretty = 1;
    out->quoted = 1;
    return out;
}

// An existing name is written only as a device (such as /dev/null) or as a
// regular file of this user that no other name links to: never another user's
// file, a hard link to a file elsewhere, a FIFO or a symbolic link.
int open_existing(int dir, const char* name, bool& regular) {
    Fd fd(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return -1;
    regular = S_ISREG(st.st_mode);
    const bool own = regular && st.st_uid == geteuid() && st.st_nlink == 1;
    if (!own && !S_ISCHR(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    if (own && ftruncate(fd.get(), 0) != 0) return -1;
    if (own) qn_own_agent_file(fd.get());
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int open_output(int dir, const char* name, int flags, bool& regular) {
    constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = openat(dir, name, kNewFile, 0640);
    if (fd >= 0) {
        qn_own_agent_file(fd);
        regular = true;
        return fd;
    }
    if (errno != EEXIST || (flags & kJsonOutNew)) return -1;
    return open_existing(dir, name, regular);
}

_jsonOutFile* writer_at(int dir, const char* name, int flags) {
    bool regular = false;
    Fd file(dir >= 0 && name && *name && !strchr(name, '/') ? open_output(dir, name, flags, regular) : -1);
    if (!file.ok()) {
        report("open failed");
        return nullptr;
    }
    return writer_on(file, regular, (flags & kJsonOutGzip) != 0);
}

}  // namespace

_jsonOutFile* qn_jsonOutfileFromFile(FILE* stream) {
    if (!stream) {
        report("dup failed");
        return nullptr;
    }
    // The stream was handed over: what it holds goes out first, then only its descriptor is used.
    const bool flushed = fflush(stream) == 0;
    Fd copy(flushed ? fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0) : -1);
    fclose(stream);
    return writer_on(copy);
}

_jsonOutFile* qn_jsonOutfileFromFileDesc(int fd) {
    Fd copy(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    return writer_on(copy);
}

_jsonOutFile* qn_openJsonOutfileAt(int dir_fd, const char* name, int flags) { return writer_at(dir_fd, name, flags); }

_jsonOutFile* qn_openJsonOutfile(const char* path) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
    Fd dir_fd(path ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    return writer_at(dir_fd.get(), slash ? slash + 1 : path, 0);
}

int qn_closeJsonOutfile(_jsonOutFile* out) {
    if (!out || out->fd < 0) return -1;
    if (out->depth != 0) report("Uneven number of object/array open/close operations");
    if (out->pretty) write_indent(out, out->depth);
    bool written = flush(out);
    if (written && out->gzip) written = deflate_through(out, nullptr, 0, Z_FINISH);
    if (!written) report_write(out, "close failed");
    // On disk before success is reported: the caller may publish the file at once.
    const bool synced = !written || !out->sync || qn_sync(out->fd);
    if (!synced) {
        out->error = errno;
        report_write(out, "fsync failed");
    }
    const bool closed = close(out->fd) == 0;
    if (written && synced && !closed) report("close failed");
    release(out);
    return written && synced && closed ? 0 : -1;
}

void qn_jsonOutfilePrettyPrint(_jsonOutFile* out, int on) {
    if (out) out->pretty = on;
}

void qn_jsonOutfileUseQuotes(_jsonOutFile* out, int on) {
    if (out) out->quoted = on;
}

void qn_jsonOutfileCompactNames(_jsonOutFile* out, int on) {
    if (out) out->compact_names = on;
}

void qn_jsonStringValue(_jsonOutFile* out, const char* text) {
    if (!out) return;
    value_prefix(out);
    if (!text) text = "";
    if (!(put(out, '"') && put(out, text, strlen(text)) && put(out, '"'))) report_write(out, "error qn_jsonWriteStringValue");
}

void qn_jsonEscapeStringValue(_jsonOutFile* out, const char* text) {
    if (!out) return;
    value_prefix(out);
    if (!(put(out, '"') && qn_json_escape_to(text, 0, stream_sink, out) && put(out, '"')))
        report_write(out, "error qn_jsonWriteStringValue");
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
    if (!put(out, text.get(), strlen(text.get()))) report_write(out, "qn_jsonJsonObject");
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
    if (level.state == FILLED && !put(out, ',')) report_write(out, "comma");
    if (out->pretty) write_indent(out, out->depth);
    level.state = NAMED;
    if (!name) name = "";
    const bool written = put(out, '"') && put(out, name, strlen(name)) &&
                         (out->compact_names ? put(out, "\":", 2) : put(out, "\" : ", 4));
    if (!written) report_write(out, "qn_jsonMemberName");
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
