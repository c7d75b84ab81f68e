/*
 * Reads and writes tar archives block by block through four replaceable callbacks that mtar_open
 * points at a stdio stream. The record's pos mirrors the stream position and remaining_data counts
 * what is left of the current member's data, so each successful transfer has to update them.
 * Writing goes header, then exactly as many data bytes as it announced, then the next header, and
 * mtar_finalize at the end. Reading leaves the position on a member's header, both after looking
 * at it and after its data has been read to the end, and mtar_next steps from there to the
 * following one.
 */
#include "foundation/microtar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Offsets and sizes of the old-style header fields.
struct Field {
    size_t offset;
    size_t size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kOwner{108, 8};
constexpr Field kGroup{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kType = 156;
constexpr Field kLinkname{157, 100};

struct ErrorText {
    int code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {MTAR_SUCCESS, "success"},          {MTAR_FAILURE, "failure"},
    {MTAR_OPEN_FAILED, "could not open"}, {MTAR_READ_FAILED, "could not read"},
    {MTAR_WRITE_FAILED, "could not write"}, {MTAR_SEEK_FAILED, "could not seek"},
    {MTAR_BAD_CHECKSUM, "bad checksum"}, {MTAR_NULL_RECORD, "null record"},
    {MTAR_NOT_FOUND, "file not found"},
};

int file_read(mtar_t* tar, void* data, uint32_t size) {
    return fread(data, 1, size, tar->stream) == size ? MTAR_SUCCESS : MTAR_READ_FAILED;
}

int file_write(mtar_t* tar, const void* data, uint32_t size) {
    return fwrite(data, 1, size, tar->stream) == size ? MTAR_SUCCESS : MTAR_WRITE_FAILED;
}

int file_seek(mtar_t* tar, uint32_t position) {
    return fseek(tar->stream, static_cast<long>(position), SEEK_SET) == 0 ? MTAR_SUCCESS : MTAR_SEEK_FAILED;
}

int file_close(mtar_t* tar) {
    // A close that fails lost buffered data: the archive is incomplete.
    return fclose(tar->stream) == 0 ? MTAR_SUCCESS : MTAR_WRITE_FAILED;
}

uint32_t round_up(uint32_t n, uint32_t block) { return (n + block - 1) / block * block; }

// The byte sum with the checksum field counted as blanks.
uint32_t checksum(const unsigned char* block) {
    uint32_t sum = 8 * ' ';
    for (size_t i = 0; i < kTarBlock; ++i) {
        if (i < kChecksum.offset || i >= kChecksum.offset + kChecksum.size) sum += block[i];
    }
    return sum;
}

// An octal number without leading zeros; one that does not fit leaves the
// field zero rather than a cut number that reads as another value.
void put_octal(unsigned char* block, Field field, uint32_t value) {
    char text[16];
    const int n = snprintf(text, sizeof text, "%o", value);
    if (n > 0 && static_cast<size_t>(n) < field.size) memcpy(block + field.offset, text, n + 1);
}

void put_text(unsigned char* block, Field field, const char* text) {
    const size_t n = strnlen(text, field.size - 1);
    memcpy(block + field.offset, text, n);
}

uint32_t get_octal(const unsigned char* block, Field field) {
    char text[16] = {};
    memcpy(text, block + field.offset, field.size);
    return static_cast<uint32_t>(strtoul(text, nullptr, 8));
}

void get_text(const unsigned char* block, Field field, char* out) {
    memcpy(out, block + field.offset, field.size);
    out[field.size - 1] = '\0';
}

int write_zeros(mtar_t* tar, uint32_t count) {
    static const unsigned char zeros[kTarBlock] = {};
    while (count > 0) {
        const uint32_t piece = count < kTarBlock ? count : kTarBlock;
        if (const int err = tar->write(tar, zeros, piece); err != MTAR_SUCCESS) return err;
        tar->pos += piece;
        count -= piece;
    }
    return MTAR_SUCCESS;
}

int read_raw(mtar_t* tar, void* data, uint32_t size) {
    const int err = tar->read(tar, data, size);
    if (err == MTAR_SUCCESS) tar->pos += size;
    return err;
}

int header_from_block(const unsigned char* block, tar_member_header* header) {
    if (block[kChecksum.offset] == '\0') return MTAR_NULL_RECORD;
    if (get_octal(block, kChecksum) != checksum(block)) return MTAR_BAD_CHECKSUM;
    header->mode = get_octal(block, kMode);
    header->owner = get_octal(block, kOwner);
    header->group = get_octal(block, kGroup);
    header->size = get_octal(block, kSize);
    header->mtime = get_octal(block, kMtime);
    header->type = block[kType];
    get_text(block, kName, header->name);
    get_text(block, kLinkname, header->linkname);
    return MTAR_SUCCESS;
}

const char* fopen_mode(const char* mode) {
    if (strchr(mode, 'r')) return "rbe";
    if (strchr(mode, 'w')) return "wbe";
    if (strchr(mode, 'a')) return "abe";
    return nullptr;
}

// Archives are written where other users may have placed a link: never follow one.
FILE* open_stream(const char* path, const char* mode) {
    const char* how = fopen_mode(mode);
    if (!how) return nullptr;
    if (how[0] == 'r') return fopen(path, how);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (how[0] == 'w' ? O_TRUNC : O_APPEND);
    const int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, how);
    if (!stream) close(fd);
    return stream;
}

}  // namespace

const char* mtar_strerror(int error) {
    for (const ErrorText& row : kErrorTexts) {
        if (row.code == error) return row.text;
    }
    return "unknown error";
}

int mtar_open(mtar_t* tar, const char* path, const char* mode) {
    *tar = mtar_t{};
    tar->read = file_read;
    tar->write = file_write;
    tar->seek = file_seek;
    tar->close = file_close;
    tar->stream = open_stream(path, mode);
    if (!tar->stream) return MTAR_OPEN_FAILED;
    if (strchr(mode, 'r')) {
        tar_member_header first;
        if (const int err = mtar_read_header(tar, &first); err != MTAR_SUCCESS) {
            mtar_close(tar);
            return err;
        }
    }
    return MTAR_SUCCESS;
}

int mtar_close(mtar_t* tar) {
    const int err = tar->close(tar);
    tar->stream = nullptr;
    return err;
}

int mtar_write_header(mtar_t* tar, const tar_member_header* header) {
    unsigned char block[kTarBlock] = {};
    put_text(block, kName, header->name);
    put_octal(block, kMode, header->mode);
    put_octal(block, kOwner, header->owner);
    put_octal(block, kGroup, header->group);
    put_octal(block, kSize, header->size);
    put_octal(block, kMtime, header->mtime);
    block[kType] = static_cast<unsigned char>(header->type == 0 ? '0' : header->type);
    put_text(block, kLinkname, header->linkname);
    char sum[8];
    snprintf(sum, sizeof sum, "%06o", checksum(block) & 0777777);
    memcpy(block + kChecksum.offset, sum, 6);
    block[kChecksum.offset + 6] = '\0';
    block[kChecksum.offset + 7] = ' ';
    tar->remaining_data = header->size;
    if (const int err = tar->write(tar, block, kTarBlock); err != MTAR_SUCCESS) return err;
    tar->pos += kTarBlock;
    return MTAR_SUCCESS;
}

static tar_member_header member_of(const char* name, const struct stat* info, uint32_t type) {
    tar_member_header header;
    header.mode = static_cast<uint32_t>(info->st_mode);
    header.owner = static_cast<uint32_t>(info->st_uid);
    header.group = static_cast<uint32_t>(info->st_gid);
    header.mtime = static_cast<uint32_t>(info->st_mtime);
    header.type = type;
    if (type == '0') header.size = static_cast<uint32_t>(info->st_size);
    snprintf(header.name, sizeof header.name, "%s", name);
    return header;
}

int mtar_write_file_header(mtar_t* tar, const char* name, const struct stat* info) {
    const tar_member_header header = member_of(name, info, '0');
    return mtar_write_header(tar, &header);
}

int mtar_write_dir_header(mtar_t* tar, const char* name, const struct stat* info) {
    const tar_member_header header = member_of(name, info, '5');
    return mtar_write_header(tar, &header);
}

int mtar_write_data(mtar_t* tar, const void* data, uint32_t size) {
    if (size > tar->remaining_data) return MTAR_FAILURE;
    if (const int err = tar->write(tar, data, size); err != MTAR_SUCCESS) return err;
    tar->pos += size;
    tar->remaining_data -= size;
    if (tar->remaining_data == 0 && size > 0) return write_zeros(tar, round_up(tar->pos, kTarBlock) - tar->pos);
    return MTAR_SUCCESS;
}

int mtar_finalize(mtar_t* tar) { return write_zeros(tar, 2 * kTarBlock); }

int mtar_seek(mtar_t* tar, uint32_t position) {
    const int err = tar->seek(tar, position);
    if (err == MTAR_SUCCESS) tar->pos = position;
    return err;
}

int mtar_rewind(mtar_t* tar) {
    tar->remaining_data = 0;
    tar->last_header = 0;
    return mtar_seek(tar, 0);
}

int mtar_read_header(mtar_t* tar, tar_member_header* header) {
    tar->last_header = tar->pos;
    unsigned char block[kTarBlock];
    if (const int err = read_raw(tar, block, kTarBlock); err != MTAR_SUCCESS) return err;
    if (const int err = mtar_seek(tar, tar->last_header); err != MTAR_SUCCESS) return err;
    return header_from_block(block, header);
}

int mtar_next(mtar_t* tar) {
    tar_member_header header;
    if (const int err = mtar_read_header(tar, &header); err != MTAR_SUCCESS) return err;
    return mtar_seek(tar, tar->pos + kTarBlock + round_up(header.size, kTarBlock));
}

int mtar_find(mtar_t* tar, const char* name, tar_member_header* header) {
    if (const int err = mtar_rewind(tar); err != MTAR_SUCCESS) return err;
    tar_member_header current;
    int err;
    while ((err = mtar_read_header(tar, &current)) == MTAR_SUCCESS) {
        if (strcmp(current.name, name) == 0) {
            if (header) *header = current;
            return MTAR_SUCCESS;
        }
        if ((err = mtar_next(tar)) != MTAR_SUCCESS) return err;
    }
    return err == MTAR_NULL_RECORD ? MTAR_NOT_FOUND : err;
}

int mtar_read_data(mtar_t* tar, void* data, uint32_t size) {
    if (tar->remaining_data == 0) {
        tar_member_header header;
        if (const int err = mtar_read_header(tar, &header); err != MTAR_SUCCESS) return err;
        if (const int err = mtar_seek(tar, tar->pos + kTarBlock); err != MTAR_SUCCESS) return err;
        tar->remaining_data = header.size;
    }
    if (size > tar->remaining_data) return MTAR_FAILURE;
    if (const int err = read_raw(tar, data, size); err != MTAR_SUCCESS) return err;
    tar->remaining_data -= size;
    if (tar->remaining_data == 0) return mtar_seek(tar, tar->last_header);
    return MTAR_SUCCESS;
}
