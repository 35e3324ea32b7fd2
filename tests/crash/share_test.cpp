// Both tools where game data lives on a NAS share or in an archive: a real
// Samba share reached through smbnetfs, and archives mounted with
// archivemount and fuse-zip. Each run's status must match what the name
// then holds, on the server or in the archive itself, with the spelling the
// folder lists and nothing left beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built_tools.h"
#include "generic_posix.h"
#include "mounts.h"
#include "smb_share.h"
#include "test_support.h"
#include "tool_facts.h"

namespace {

using ::operator<<;

// How a run ends: status 0 with the new content; "Unable to write" or
// "Unable to open" with the old content (or no file) and nothing else.
enum class ending { new_content, unwritten, unopened };

// The standard scenario's names, with the target spelt `spelling`.
std::vector<std::string> names_with(const standard_scenario& s, const std::string& spelling)
{
    std::vector<std::string> names;
    for (const std::string& name : s.names)
        names.push_back(name == s.target ? spelling : name);
    std::sort(names.begin(), names.end());
    return names;
}

// Checks the run `r` of scenario `s` against `expected`, given what the
// folder `folder` holds afterwards, where the target is spelt `spelling`.
void check_ending(const standard_scenario& s, const run_result& r, ending expected,
                  const fs::path& folder, const std::string& spelling)
{
    const bytes& said = said_by(s.tool, r);
    EXPECT_EQ(said_elsewhere(s.tool, r), "");
    const fs::path target = folder / spelling;
    if (expected == ending::new_content) {
        EXPECT_EQ(r.status, 0) << said;
        EXPECT_EQ(said, s.tool.report);
        EXPECT_SAME_BYTES(read_file(target), s.new_content);
        EXPECT_EQ(names_in(folder), names_with(s, spelling));
        return;
    }
    const char* word = expected == ending::unwritten ? "write" : "open";
    EXPECT_EQ(r.status, s.tool.failure_status);
    EXPECT_EQ(said, "Unable to " + std::string(word) + " " + s.target + "\n");
    if (s.old_content) {
        EXPECT_SAME_BYTES(read_file(target), *s.old_content);
        EXPECT_EQ(names_in(folder), names_with(s, spelling));
    } else {
        EXPECT_EQ(names_in(folder), std::vector<std::string>{});
    }
}

// The words that run `tool`, where the share's client answers "not
// supported" for extended attributes, or as it is.
std::vector<std::string> tool_words(const std::string& tool, bool attributes_unsupported)
{
    if (!attributes_unsupported)
        return {tool};
    return {"env", std::string("LD_PRELOAD=") + FILE_SYSTEM_SHIM_PATH,
            "ASAN_OPTIONS=verify_asan_link_order=0", "TILETOOLS_ATTRIBUTES=not_supported", tool};
}

struct share_case {
    const char* name;
    const char* scenario;
    // smbnetfs's own attribute listing ends its worker, and answers EIO
    // after about 4 s of retries; a client without extended attributes
    // answers "not supported" (played by a preloaded shim).
    bool attributes_unsupported;
    ending expected;
    const char* listed = nullptr; // the target's spelling on the server, where not its own
    bool read_only = false;       // the file has the DOS read-only attribute
    bool held_open = false;       // by a second client, sharing reads and writes
};

const share_case share_cases[] = {
    // Every rewrite of an existing file fails, with nothing changed, and a
    // missing file is made.
    {"tilepatch", "tilepatch", false, ending::unwritten},
    {"tilepatch_upper_case", "tilepatch", false, ending::unwritten, "LEVEL1.PLN"},
    {"tilepatch_held_open", "tilepatch", false, ending::unwritten, nullptr, false, true},
    {"tilepatch_read_only", "tilepatch", false, ending::unopened, nullptr, true},
    {"zerofill_replacing", "zerofill_replacing", false, ending::unwritten},
    {"zerofill_creating", "zerofill_creating", false, ending::new_content},
    // A client that does not support extended attributes.
    {"tilepatch_without_attributes", "tilepatch", true, ending::new_content},
    {"tilepatch_upper_case_without_attributes", "tilepatch", true, ending::new_content,
     "LEVEL1.PLN"},
    {"tilepatch_held_open_without_attributes", "tilepatch", true, ending::new_content, nullptr,
     false, true},
    {"tilepatch_read_only_without_attributes", "tilepatch", true, ending::unopened, nullptr, true},
    {"zerofill_replacing_without_attributes", "zerofill_replacing", true, ending::new_content},
    {"zerofill_creating_without_attributes", "zerofill_creating", true, ending::new_content},
};

class NetworkShares : public testing::TestWithParam<share_case> {};

TEST_P(NetworkShares, StatusMatchesWhatTheServerHolds)
{
    SKIP_WITHOUT_MOUNTS();
    SKIP_UNLESS_MET(unless_installed(smb_share_needs()));
    const share_case& c = GetParam();
    const standard_scenario& s = standard(c.scenario);
    scratch_folder scratch;
    smb_share share(scratch.path());
    lay_out(s, share.on_server());
    const std::string spelling = c.listed ? c.listed : s.target;
    if (c.listed)
        fs::rename(share.on_server() / s.target, share.on_server() / spelling);
    if (c.read_only)
        share.make_read_only(spelling);
    std::optional<smb_file_holder> holder;
    if (c.held_open)
        holder.emplace(share, spelling);

    const run_result r =
        run_tool(tool_words(built(s.tool), c.attributes_unsupported), share.on_client());
    holder.reset();

    // A generic build lists no attributes, so smbnetfs's failing listing
    // cannot fail it: it rewrites as a client without them does.
    const ending expected =
        generic_posix_build && c.expected == ending::unwritten ? ending::new_content : c.expected;
    check_ending(s, r, expected, share.on_server(), spelling);
    if (&s.tool == &tilepatch_facts) {
        EXPECT_EQ(read_file(share.on_server() / "tiles.pln"), tile_source);
    }
}

INSTANTIATE_TEST_SUITE_P(Smbnetfs, NetworkShares, testing::ValuesIn(share_cases), row_name());

// A FUSE file system run in the foreground by this object, so that its end,
// when the archive is written, can be waited for; undone by its mount point
// and process, also when a test fails.
class foreground_mount {
public:
    foreground_mount(std::vector<std::string> command, const fs::path& point) : point_(point)
    {
        std::vector<char*> argv = exec_arguments(command);
        daemon_ = fork();
        if (daemon_ < 0)
            fail_with_errno("fork");
        if (daemon_ == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
        const dev_t outside = stat_of(point.parent_path()).st_dev;
        for (int waited = 0; stat_of(point).st_dev == outside; ++waited) {
            if (waited == 200 || waitpid(daemon_, nullptr, WNOHANG) != 0) {
                finish();
                throw std::runtime_error(command[0] + " does not mount " + point.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~foreground_mount() { finish(); }
    foreground_mount(const foreground_mount&) = delete;
    foreground_mount& operator=(const foreground_mount&) = delete;

    // Unmounts, and waits for the file system to have written its archive.
    void finish()
    {
        if (daemon_ < 0)
            return;
        for (int tried = 0; tried < 100 && umount2(point_.c_str(), 0) != 0 && errno != EINVAL;
             ++tried)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        for (int waited = 0; waited < 600 && waitpid(daemon_, &status, WNOHANG) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (kill(daemon_, 0) == 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        daemon_ = -1;
    }

private:
    fs::path point_;
    pid_t daemon_ = -1;
};

struct archive_case {
    const char* name;
    std::vector<program_in_package> needs;
    // Makes `archive` hold the folder `folder`'s files.
    void (*pack)(const fs::path& folder, const fs::path& archive);
    // The words that mount `archive` on `point` in the foreground.
    std::vector<std::string> (*mount)(const fs::path& archive, const fs::path& point,
                                      bool read_only);
    // Unpacks `archive` into the folder `into`.
    void (*unpack)(const fs::path& archive, const fs::path& into);
    bool read_only = false;
};

void pack_tar(const fs::path& folder, const fs::path& archive)
{
    run_or_throw({"tar", "-C", folder.string(), "-cf", archive.string(), "."});
}

void unpack_tar(const fs::path& archive, const fs::path& into)
{
    run_or_throw({"tar", "-C", into.string(), "-xf", archive.string()});
}

std::vector<std::string> with_archivemount(const fs::path& archive, const fs::path& point,
                                           bool read_only)
{
    std::vector<std::string> words{"archivemount", "-f", archive.string(), point.string()};
    if (read_only)
        words.insert(words.end(), {"-o", "readonly"});
    return words;
}

std::vector<std::string> with_fuse_zip(const fs::path& archive, const fs::path& point,
                                       bool read_only)
{
    std::vector<std::string> words{"fuse-zip", "-f"};
    if (read_only)
        words.push_back("-r");
    words.insert(words.end(), {archive.string(), point.string()});
    return words;
}

// fuse-zip itself packs the folder: a zip it mounts that does not exist is
// made at the unmount.
void pack_zip(const fs::path& folder, const fs::path& archive)
{
    const fs::path point = archive.parent_path() / "packing";
    fs::create_directory(point);
    {
        foreground_mount packing(with_fuse_zip(archive, point, false), point);
        fs::copy(folder, point, fs::copy_options::recursive);
        packing.finish();
    }
    fs::remove(point);
}

void unpack_zip(const fs::path& archive, const fs::path& into)
{
    run_or_throw({"unzip", "-q", archive.string(), "-d", into.string()});
}

const std::vector<program_in_package> archivemount_needs{{"archivemount", "archivemount"},
                                                         {"tar", "tar"}};
const std::vector<program_in_package> fuse_zip_needs{{"fuse-zip", "fuse-zip"}, {"unzip", "unzip"}};

const archive_case archive_cases[] = {
    {"archivemount", archivemount_needs, pack_tar, with_archivemount, unpack_tar},
    {"archivemount_read_only", archivemount_needs, pack_tar, with_archivemount, unpack_tar, true},
    {"fuse_zip", fuse_zip_needs, pack_zip, with_fuse_zip, unpack_zip},
    {"fuse_zip_read_only", fuse_zip_needs, pack_zip, with_fuse_zip, unpack_zip, true},
};

class Archives : public testing::TestWithParam<archive_case> {};

TEST_P(Archives, KeepWhatTheToolsReport)
{
    SKIP_WITHOUT_MOUNTS();
    const archive_case& c = GetParam();
    SKIP_UNLESS_MET(unless_installed(c.needs));
    scratch_folder scratch;
    const fs::path packed = scratch / "packed";
    for (const standard_scenario& s : standard_scenarios()) {
        fs::create_directories(packed / s.name);
        lay_out(s, packed / s.name);
    }
    const fs::path archive = scratch / "levels.archive";
    c.pack(packed, archive);

    const fs::path point = scratch / "mnt";
    fs::create_directory(point);
    std::vector<run_result> runs;
    {
        foreground_mount mounted(c.mount(archive, point, c.read_only), point);
        for (const standard_scenario& s : standard_scenarios())
            runs.push_back(run_tool(built(s.tool), point / s.name));
        mounted.finish();
    }

    // What the archive itself holds now.
    const fs::path unpacked = scratch / "unpacked";
    fs::create_directory(unpacked);
    c.unpack(archive, unpacked);
    const ending expected = c.read_only ? ending::unopened : ending::new_content;
    for (std::size_t i = 0; i < standard_scenarios().size(); ++i) {
        const standard_scenario& s = standard_scenarios()[i];
        SCOPED_TRACE(s.name);
        if (generic_posix_build && !c.read_only && std::string(c.name) == "archivemount") {
            // A generic build cannot tell archivemount. The rename of a new
            // file shows right on the mount, and the archive stores it under
            // its temporary name; over an old file the archive keeps the old
            // content, which the check after the rename sees, and the file,
            // let go before the rename, is not reopened by name after it.
            if (s.old_content) {
                check_ending(s, runs[i], ending::unwritten, unpacked / s.name, s.target);
                continue;
            }
            EXPECT_EQ(runs[i].status, 0);
            const std::vector<std::string> names = names_in(unpacked / s.name);
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].rfind("." + std::string(s.target) + ".", 0), 0u) << names[0];
            continue;
        }
        check_ending(s, runs[i], expected, unpacked / s.name, s.target);
    }
}

INSTANTIATE_TEST_SUITE_P(Mounted, Archives, testing::ValuesIn(archive_cases), row_name());

} // namespace
