// The streaming JSON writer: every JSON and JVL file the agent writes (data
// files, system file, log upload files, the JMX bean list, dumps to standard
// output) goes through it, one container, member name and value at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct JsonNode;
struct _jsonOutFile;

// Creating and closing. Creation failures give NULL. The writer has its own
// descriptor, close-on-exec (a copy of fd; the stream is taken over and closed).
// Closing flushes and releases; it returns 0 when every byte was written and
// the file closed, -1 otherwise. The first failed write is logged once and
// sticks: nothing more is written, and a producer must not publish the file.
//
// Files the writer opens by name lie in directories other users may write:
// nothing is followed or written through. A missing name is made with O_EXCL
// and O_NOFOLLOW, mode 0640, group varnik. An existing one is used only when it
// is a device (such as /dev/null) or a regular file of this process's user
// with no second link; it is then truncated. Such a regular file is flushed
// to disk (fsync) before closing reports success, so it may be published by a
// rename at once.
_jsonOutFile* qn_openJsonOutfile(const char* path);
// Flags of qn_openJsonOutfileAt.
inline constexpr int kJsonOutNew = 1;   // the name must not exist yet
inline constexpr int kJsonOutGzip = 2;  // the file holds the text gzipped, complete when closed
// The same for a name in an open directory (a name with a slash is refused).
_jsonOutFile* qn_openJsonOutfileAt(int dir_fd, const char* name, int flags);
_jsonOutFile* qn_jsonOutfileFromFileDesc(int fd);
_jsonOutFile* qn_jsonOutfileFromFile(FILE* stream);
int qn_closeJsonOutfile(_jsonOutFile* out);
void qn_jsonOutfilePrettyPrint(_jsonOutFile* out, int on);
void qn_jsonOutfileUseQuotes(_jsonOutFile* out, int on);
// Off at creation. On, a member name ends in ":" instead of " : ", for a
// document that has no white space at all between its tokens.
void qn_jsonOutfileCompactNames(_jsonOutFile* out, int on);

// Values. Misuse is logged and writing goes on.
void qn_jsonStringValue(_jsonOutFile* out, const char* text);
void qn_jsonEscapeStringValue(_jsonOutFile* out, const char* text);
void qn_jsonULValue(_jsonOutFile* out, unsigned long value);
void qn_jsonU64Value(_jsonOutFile* out, uint64_t value);
void qn_jsonSignedValue(_jsonOutFile* out, int value);
void qn_jsonDoubleValue(_jsonOutFile* out, double value);
void qn_jsonHexValue(_jsonOutFile* out, int value);
void qn_jsonHex64Value(_jsonOutFile* out, uint64_t value);
void qn_jsonJsonNode(_jsonOutFile* out, JsonNode* node);

// Containers and member names.
void qn_jsonArrayOpen(_jsonOutFile* out);
void qn_jsonArrayClose(_jsonOutFile* out);
void qn_jsonObjectOpen(_jsonOutFile* out);
void qn_jsonObjectClose(_jsonOutFile* out);
void qn_jsonMemberName(_jsonOutFile* out, const char* name);

// A member name followed by one value.
void qn_jsonNamedStringValue(_jsonOutFile* out, const char* name, const char* text);
void qn_jsonNamedEscapeStringValue(_jsonOutFile* out, const char* name, const char* text);
void qn_jsonNamedU64Value(_jsonOutFile* out, const char* name, uint64_t value);
void qn_jsonNamedHexValue(_jsonOutFile* out, const char* name, int value);
void qn_jsonNamedHex64Value(_jsonOutFile* out, const char* name, uint64_t value);
void qn_jsonNamedJsonNode(_jsonOutFile* out, const char* name, JsonNode* node);
void qn_jsonNamedSignedValue(_jsonOutFile* out, const char* name, int value);

// Owner for callers that write a file within one scope.
struct JsonOutfileCloser {
    void operator()(_jsonOutFile* out) const { qn_closeJsonOutfile(out); }
};
using JsonOutfile = std::unique_ptr<_jsonOutFile, JsonOutfileCloser>;
// Closes an owned writer now, with the status of qn_closeJsonOutfile.
inline int qn_closeJsonOutfile(JsonOutfile& out) { return qn_closeJsonOutfile(out.release()); }
