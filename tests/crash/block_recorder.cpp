// A block recorder for the power-cut tests: a FUSE file system that holds
// one file, /image, backed by a real file, and logs in order every write
// (offset and bytes) and every flush that reaches it. A loop device on
// /image carries a real file system, so the log is what a disk under it
// would have been sent, flushes included.
//
// Usage: block_recorder BACKING LOG MOUNTPOINT
//
// The file is opened with direct I/O, so no page cache sits between the
// loop device and the log, and the file system runs single-threaded, so
// that the log keeps the order in which the kernel sent the requests.
//
// The log's format is in disk_log.h.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_log.h"

namespace {

int backing = -1;
int log_fd = -1;
const char image_name[] = "/image";

bool append(const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(log_fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, image_name) != 0)
        return -ENOENT;
    struct stat real {};
    if (fstat(backing, &real) != 0)
        return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = real.st_size;
    return 0;
}

int list_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, image_name + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int open_image(const char* path, fuse_file_info* fi)
{
    if (std::strcmp(path, image_name) != 0)
        return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int read_image(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*)
{
    const ssize_t n = pread(backing, buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int write_image(const char*, const char* data, std::size_t size, off_t offset, fuse_file_info*)
{
    const char kind = disk_log_format::write_kind;
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    if (!append(&kind, 1) || !append(&at, sizeof at) || !append(&length, sizeof length)
        || !append(data, size))
        return -EIO;
    const ssize_t n = pwrite(backing, data, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int flush_image(const char*, int, fuse_file_info*)
{
    const char kind = disk_log_format::flush_kind;
    return append(&kind, 1) ? 0 : -EIO;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: block_recorder BACKING LOG MOUNTPOINT\n");
        return 2;
    }
    backing = open(argv[1], O_RDWR | O_CLOEXEC);
    log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (backing < 0 || log_fd < 0) {
        std::perror("block_recorder");
        return 1;
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = list_folder;
    operations.open = open_image;
    operations.read = read_image;
    operations.write = write_image;
    operations.fsync = flush_image;
    char program[] = "block_recorder";
    char single_threaded[] = "-s";
    char* fuse_argv[] = {program, single_threaded, argv[3], nullptr};
    return fuse_main(3, fuse_argv, &operations, nullptr);
}
