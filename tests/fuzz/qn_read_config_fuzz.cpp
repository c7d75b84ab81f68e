// Feeds arbitrary file contents to the settings reader and every getter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/qn_owners.h"
#include "foundation/qn_read_config.h"

namespace {

using agent_utils::Fd;

void exercise(const char* path, bool strip_comments) {
    _qn_key_value_t* list = qn_cfg_prep(path, ' ', strip_comments);
    for (_qn_key_value_t* e = list; e; e = e->next) {
        qn_cfg_get(list, e->key);
        qn_read_config_bool(list, e->key, true);
        qn_read_config_int(list, e->key, 1);
        qn_read_config_uint64(list, e->key, 1);
        char buffer[16] = "dflt";
        qn_read_config_str(list, e->key, buffer, sizeof buffer, buffer);
        char* copy = nullptr;
        qn_read_config_alloc_str(list, e->key, &copy);
        free(copy);
        if (e->value) qn_is_numeric(e->value);
    }
    qn_cfg_cleanup(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fd file{memfd_create("qn_read_config_fuzz", MFD_CLOEXEC)};
    if (!file.ok()) return 0;
    if (size > 0 && write(file.get(), data, size) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
    exercise(path, true);
    exercise(path, false);
    return 0;
}
