// Feeds arbitrary text as a release file to the readers of the system file's
// distribution line; what they write must stay one valid JSON member.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "daemon/qn_collector.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"

namespace {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string contents(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int in = memfd_create("release", MFD_CLOEXEC);
    if (in < 0) return 0;
    if (write(in, data, size) != static_cast<ssize_t>(size)) {
        close(in);
        return 0;
    }
    for (int reader = 0; reader < 2; ++reader) {
        const int out = memfd_create("distro", MFD_CLOEXEC);
        if (out < 0) break;
        _jsonOutFile* w = qn_jsonOutfileFromFileDesc(out);
        qn_jsonObjectOpen(w);
        if (reader == 0)
            qn_output_file_tag(w, fd_path(in).c_str(), "PRETTY_NAME");
        else
            qn_output_file(w, fd_path(in).c_str());
        qn_jsonObjectClose(w);
        qn_closeJsonOutfile(w);
        if (!qn_json_validate(contents(out).c_str())) __builtin_trap();
        close(out);
    }
    close(in);
    return 0;
}
