/* The floor for tilepatch's job: read both images, patch the block, write
 * a temporary file, fsync it, rename it over the level, fsync the folder,
 * report. No checks beyond what keeps it from writing garbage. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned char level[4096], tiles[4096];

static int load(const char* path, unsigned char* image)
{
    int fd = open(path, O_RDONLY);
    int ok = fd >= 0 && read(fd, image, 4096) == 4096;
    if (fd >= 0)
        close(fd);
    return ok;
}

int main(void)
{
    static const char report[] = "4096 8x8 tiles written to level1.pln";
    int fd;
    if (!load("level1.pln", level) || !load("tiles.pln", tiles))
        return 1;
    memcpy(level + 3264, tiles + 2496, 64);
    fd = open(".level1.pln.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, level, 4096) != 4096 || fsync(fd) != 0 || close(fd) != 0)
        return 1;
    if (rename(".level1.pln.tmp", "level1.pln") != 0)
        return 1;
    fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd < 0 || fsync(fd) != 0 || close(fd) != 0)
        return 1;
    return write(1, report, sizeof report - 1) == sizeof report - 1 ? 0 : 1;
}
