// What platform/'s headers promise to a caller, checked in-process: on a
// failure, errno keeps the cause of the first failure, not that of the
// clean-up after it.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "read_file.h"
#include "replace_file.h"
#include "tool_facts.h"
#include "tool_runner.h"

namespace {

const unsigned char image[4096] = {};

TEST(ReplaceFile, APathThroughAFileIsCannotOpenWithENOTDIR)
{
    scratch_folder folder;
    write_file(folder / "level1.pln", old_level);
    errno = 0;
    EXPECT_EQ(replace_file((folder / "level1.pln" / "empty.til").c_str(), image, sizeof image),
              replace_status::cannot_open);
    EXPECT_EQ(errno, ENOTDIR);
}

// Under a file-size limit the write fails with EFBIG; the removal of the
// temporary file and the closes after it must not change errno. Run in a
// child, whose limit goes with it.
TEST(ReplaceFile, AFailedWriteKeepsItsCauseThroughTheCleanUp)
{
    scratch_folder folder;
    write_file(folder / "empty.til", patterned(3000, 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        errno = 0;
        const replace_status status =
            replace_file((folder / "empty.til").c_str(), image, sizeof image);
        _exit(status == replace_status::cannot_write && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "not cannot_write with errno EFBIG (status " << status << ")";
    EXPECT_EQ(read_file(folder / "empty.til"), patterned(3000, 1));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"empty.til"});
}

TEST(ReadFirstBytes, AFolderIsCannotReadWithEISDIR)
{
    scratch_folder folder;
    unsigned char buffer[16];
    std::size_t count = 99;
    errno = 0;
    EXPECT_EQ(read_first_bytes(folder.path().c_str(), buffer, sizeof buffer, count,
                               fifo::refused),
              read_status::cannot_read);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(count, 0u);
}

TEST(ReadFirstBytes, AMissingFileIsCannotOpenWithENOENT)
{
    scratch_folder folder;
    unsigned char buffer[16];
    std::size_t count = 99;
    errno = 0;
    EXPECT_EQ(read_first_bytes((folder / "tiles.pln").c_str(), buffer, sizeof buffer, count,
                               fifo::waits_for_writer),
              read_status::cannot_open);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
