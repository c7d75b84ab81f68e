// A small tar stream over a FILE*: old-style member headers with their
// checksum, member data padded to whole blocks and the two end blocks. The
// diagnostic bundle archives through it (qn_tar); the reading half lists and
// reads archives back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

// Error codes of every operation; mtar_strerror gives their texts.
enum MtarError : int {
    MTAR_SUCCESS = 0,
    MTAR_FAILURE = -1,
    MTAR_OPEN_FAILED = -2,
    MTAR_READ_FAILED = -3,
    MTAR_WRITE_FAILED = -4,
    MTAR_SEEK_FAILED = -5,
    MTAR_BAD_CHECKSUM = -6,
    MTAR_NULL_RECORD = -7,
    MTAR_NOT_FOUND = -8,
};

struct mtar_t {
    int (*read)(mtar_t* tar, void* data, uint32_t size) = nullptr;
    int (*write)(mtar_t* tar, const void* data, uint32_t size) = nullptr;
    int (*seek)(mtar_t* tar, uint32_t position) = nullptr;
    int (*close)(mtar_t* tar) = nullptr;
    FILE* stream = nullptr;
    uint32_t pos = 0;             // bytes written or read so far
    uint32_t remaining_data = 0;  // data of the current member still owed
    uint32_t last_header = 0;     // position of the last header read
};

struct tar_member_header {
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t size = 0;
    uint32_t mtime = 0;
    uint32_t type = 0;  // '0' file, '5' directory; 0 counts as '0'
    char name[100] = {};
    char linkname[100] = {};
};

inline constexpr uint32_t kTarBlock = 512;

const char* mtar_strerror(int error);

// mode: "r" reads (and checks the first header), "w" writes, "a" appends.
int mtar_open(mtar_t* tar, const char* path, const char* mode);
int mtar_close(mtar_t* tar);

int mtar_write_header(mtar_t* tar, const tar_member_header* header);
int mtar_write_file_header(mtar_t* tar, const char* name, const struct stat* info);
int mtar_write_dir_header(mtar_t* tar, const char* name, const struct stat* info);
// Never more than the member still owes; the last piece pads to a block.
int mtar_write_data(mtar_t* tar, const void* data, uint32_t size);
int mtar_finalize(mtar_t* tar);

int mtar_seek(mtar_t* tar, uint32_t position);
int mtar_rewind(mtar_t* tar);
int mtar_next(mtar_t* tar);
int mtar_find(mtar_t* tar, const char* name, tar_member_header* header);
// Reads the header at the current position and stays there.
int mtar_read_header(mtar_t* tar, tar_member_header* header);
int mtar_read_data(mtar_t* tar, void* data, uint32_t size);
