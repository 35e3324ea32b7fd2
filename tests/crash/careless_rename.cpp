// A deliberately careless writer, for the power-cut tests only: it makes
// empty.til hold 4096 zero bytes through a temporary file that it fsyncs
// and renames, but it never fsyncs the folder, so the rename may not have
// reached the disk when it reports success.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main()
{
    static const char zeros[4096] = {};
    const int fd = open(".empty.til.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, zeros, sizeof zeros) != sizeof zeros || fsync(fd) != 0
        || close(fd) != 0 || rename(".empty.til.new", "empty.til") != 0)
        return 1;
    return 0;
}
