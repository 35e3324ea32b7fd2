// A deliberately careless writer, for the power-cut tests only: it makes
// empty.til hold 4096 zero bytes by truncating it and writing it in place,
// with no fsync, as a plain "wb" rewrite does.

#include <fcntl.h>
#include <unistd.h>

int main()
{
    static const char zeros[4096] = {};
    const int fd = open("empty.til", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, zeros, sizeof zeros) != sizeof zeros || close(fd) != 0)
        return 1;
    return 0;
}
