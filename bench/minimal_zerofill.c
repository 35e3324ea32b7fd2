/* The floor for zerofill's job: write 4096 zero bytes to a temporary file,
 * fsync it, rename it over empty.til, fsync the folder. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static const unsigned char blank[4096];

int main(void)
{
    int fd = open(".empty.til.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, blank, 4096) != 4096 || fsync(fd) != 0 || close(fd) != 0)
        return 1;
    if (rename(".empty.til.tmp", "empty.til") != 0)
        return 1;
    fd = open(".", O_RDONLY | O_DIRECTORY);
    return fd >= 0 && fsync(fd) == 0 && close(fd) == 0 ? 0 : 1;
}
