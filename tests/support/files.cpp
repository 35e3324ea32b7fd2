/*
 * Makes, fills and inspects the folders and files that tests work on. A scratch folder lives as
 * long as its object; the other functions take plain paths and share no state. Reading and writing
 * throw std::runtime_error on failure, while stat_of records a test failure and goes on.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

scratch_folder::scratch_folder()
{
    std::string pattern = (fs::temp_directory_path() / "tiletools-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail_with_errno("mkdtemp");
    path_ = pattern;
}

// The walk opens a subfolder only when it steps past its entry, so the rights added in the loop
// body come in time to enter it.
scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    // A test may have left a folder without write or search rights.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

bytes patterned(std::size_t size, unsigned seed)
{
    bytes content(size, '\0');
    // The period 251 is prime, so it shares no factor with a power of two. With seed 3, offset 250
    // holds 253 and offset 251 holds 3 again. Seeds count modulo 256.
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i % 251 + seed) & 0xFF);
    return content;
}

void write_file(const fs::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open or write leaves the stream failed, so this one test covers them as well as the
    // flush.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void fail_with_errno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct stat stat_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

void make_drop_box(const fs::path& folder)
{
    fs::permissions(folder,
                    fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write
                        | fs::perms::group_exec | fs::perms::others_write
                        | fs::perms::others_exec);
}
