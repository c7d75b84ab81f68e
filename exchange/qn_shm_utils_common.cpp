// Attach or create a shared segment, and the clock helpers.
#include "exchange/qn_shm_utils_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "foundation/qn_logging.h"
#include "platform/plat_process.h"

namespace {

constexpr uint64_t EPOCH_1601_US = 11644473600000000ull;
constexpr uint64_t EPOCH_1601_S = 11644473600ull;

// An attachment that is given back unless the caller keeps it.
class Attachment {
public:
    explicit Attachment(void* p) : p_(p == reinterpret_cast<void*>(-1) ? nullptr : p) {}
    ~Attachment() { if (p_) shmdt(p_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    void* get() const { return p_; }
    void* keep() { void* p = p_; p_ = nullptr; return p; }
private:
    void* p_;
};

constexpr int kCreateAttempts = 5;

// The reason of the last failure, kept whole: the log line itself may be throttled.
thread_local char t_failure[256] = "";

__attribute__((format(printf, 1, 2))) void refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_failure, sizeof t_failure, fmt, ap);
    va_end(ap);
    qn_log(2, 60, "%s", t_failure);
}

// The segments are writable by every local user, so an existing one is taken
// only when it is big enough, made by root or by us, and of the right kind.
bool acceptable(int shmid, int id, size_t size) {
    struct shmid_ds ds {};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) {
        refuse("shared memory '%c': cannot read its state: %s", id, strerror(errno));
        return false;
    }
    if (ds.shm_segsz < size) {
        refuse("shared memory '%c' refused: %zu bytes, %zu needed", id, static_cast<size_t>(ds.shm_segsz), size);
        return false;
    }
    if (ds.shm_perm.cuid != 0 && ds.shm_perm.cuid != geteuid()) {
        refuse("shared memory '%c' refused: created by uid %u", id, static_cast<unsigned>(ds.shm_perm.cuid));
        return false;
    }
    return true;
}

int attach_existing(int shmid, int id, size_t size, void** out) {
    if (!acceptable(shmid, id, size)) return 0;
    Attachment seg(shmat(shmid, nullptr, 0));
    if (!seg.get()) {
        refuse("shared memory '%c': attach failed: %s", id, strerror(errno));
        return 0;
    }
    uint64_t kind = qn_be::get64(seg.get());
    if (kind != qn_shm_kind_of(id)) {
        refuse("shared memory '%c' refused: kind %llu", id, static_cast<unsigned long long>(kind));
        return 0;
    }
    *out = seg.keep();
    return 1;
}

int create_new(key_t key, int id, size_t size, void** out) {
    int shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    if (shmid < 0) {
        const int error = errno;
        refuse("shared memory '%c': create failed: %s", id, strerror(error));
        errno = error;
        return 0;
    }
    Attachment seg(shmat(shmid, nullptr, 0));
    if (!seg.get()) {
        refuse("shared memory '%c': attach failed: %s", id, strerror(errno));
        return 0;
    }
    qn_be::put64(seg.get(), qn_shm_kind_of(id));
    *out = seg.keep();
    return 2;
}

// A segment that was refused and that no process has attached is removed by
// a root agent, which then makes its own; one in use is never touched.
bool removed_unused(int shmid, int id) {
    struct shmid_ds ds {};
    if (geteuid() != 0 || shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_nattch != 0) return false;
    if (shmctl(shmid, IPC_RMID, nullptr) != 0) return false;
    qn_log(2, 0, "shared memory '%c' of uid %u (%zu bytes) was attached by no process: removed", id,
           static_cast<unsigned>(ds.shm_perm.cuid), static_cast<size_t>(ds.shm_segsz));
    return true;
}

thread_local int cached_tid = 0;

}  // namespace

uint64_t qn_shm_kind_of(int id) {
    switch (id) {
    case 'X': return QN_SHM_KIND_TLV;
    case 'S': case 'T': case 'U': return QN_SHM_KIND_DETAIL;
    default: return QN_SHM_KIND_OTHER;
    }
}

int qn_shm_open_size(int id, int create, void** out, size_t size) {
    if (!out) return 0;
    *out = nullptr;
    if (id == 0) id = 'R';
    key_t key = qn_shm_key(id);
    if (key == -1) return 0;
    t_failure[0] = '\0';
    // Another process may make or remove the segment between the steps: a few
    // rounds, then the refusal stands.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int shmid = shmget(key, 0, 0666);
        if (shmid >= 0) {
            const int got = attach_existing(shmid, id, size, out);
            if (got) t_failure[0] = '\0';
            if (got || !create || !removed_unused(shmid, id)) return got;
            continue;
        }
        if (!create) {
            if (errno != ENOENT) refuse("shared memory '%c': open failed: %s", id, strerror(errno));
            return 0;
        }
        const int made = create_new(key, id, size, out);
        if (made) t_failure[0] = '\0';
        if (made || errno != EEXIST) return made;
    }
    return 0;
}

const char* qn_shm_last_failure() { return t_failure; }

int qn_shm_get_addr_size(int id, int create, size_t size, void** out) {
    return qn_shm_open_size(id, create, out, size);
}

uint64_t qn_ticks_for_rate(long rate) {
    if (rate == 100) return 10000;
    if (rate == 1000) return 1000;
    return 100;
}

uint64_t qn_get_ticks() {
    static const uint64_t ticks = qn_ticks_for_rate(sysconf(_SC_CLK_TCK));
    return ticks;
}

int qn_current_time(uint64_t* out) {
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) {
        qn_log(2, 0, "gettimeofday");
        if (out) *out = 0;
        return 0;
    }
    if (out) *out = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec) + EPOCH_1601_US;
    return 1;
}

int qn_msecs_to_timeval(uint64_t value, struct timeval* out) {
    if (value == 0 || !out) return 0;
    out->tv_usec = static_cast<suseconds_t>(value % 1000000u);
    uint64_t secs = value / 1000000u;
    if (secs <= EPOCH_1601_S - 1) return 0;
    out->tv_sec = static_cast<time_t>(secs - EPOCH_1601_S);
    return 1;
}

int32_t qn_shm_key(int id) { return static_cast<int32_t>((static_cast<uint32_t>(id) & 0xFFu) | QN_SHM_KEY_BASE); }

int qn_get_tid() {
    if (cached_tid == 0) cached_tid = plat::current_thread_id();
    return cached_tid;
}

int qn_refresh_tid() {
    cached_tid = plat::current_thread_id();
    return cached_tid;
}
