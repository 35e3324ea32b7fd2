/*
 * Prepares files that carry ACLs, extended attributes or set-id bits, runs the replacing tools
 * over them, and compares what the target carries before and after. Each table row pairs a setter
 * with flags; check_rewrites_keep calls the setter, then reads the flags to choose the outcome to
 * expect: a refusal, a rewrite in place or a rename. Attribute values, ACLs among them, are
 * handled as raw bytes, so the comparison is exact. A setter that fails throws, so no run is
 * judged on a file that was not prepared.
 */
#include "kept_properties.h"

#include "built_tools.h"
#include "generic_posix.h"
#include "setups.h"
#include "test_support.h"
#include "tool_facts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

void set_acl_with_named_user_and_wide_mask(const fs::path&, const fs::path& target)
{
    set_attribute(target, "system.posix_acl_access", acl_with_named_user_and_wide_mask());
}

// The target exists already and takes nothing from this ACL, but a file made in the folder later
// does. A rewrite by rename must therefore shed what its new file inherited.
void set_default_acl_on_folder(const fs::path& folder, const fs::path&)
{
    set_attribute(folder, "system.posix_acl_default", default_acl_with_named_user());
}

void set_user_attributes(const fs::path&, const fs::path& target)
{
    set_attribute(target, "user.tiletools.note", patterned(10, 3));
    set_attribute(target, "user.tiletools.medium", patterned(700, 4));
    set_attribute(target, "user.tiletools.large", patterned(2500, 5));
}

void set_trusted_and_security_attributes(const fs::path&, const fs::path& target)
{
    set_attribute(target, "trusted.tiletools", patterned(40, 6));
    set_attribute(target, "security.tiletools", patterned(40, 7));
}

// A file capability, as `setcap cap_net_raw+ep` gives it: version 2 data,
// effective, CAP_NET_RAW (13) permitted.
void set_file_capability(const fs::path&, const fs::path& target)
{
    const unsigned char capability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
    set_attribute(target, "security.capability",
                  bytes(reinterpret_cast<const char*>(capability), sizeof capability));
}

void set_setuid_and_setgid(const fs::path&, const fs::path& target)
{
    fs::permissions(target, static_cast<fs::perms>(06644));
}

void set_setuid_executable(const fs::path&, const fs::path& target)
{
    fs::permissions(target, static_cast<fs::perms>(04755));
}

struct file_identity {
    ino_t inode;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

file_identity identity_of(const fs::path& path)
{
    // lstat does not follow links, so a symbolic link left in the file's place would show in the
    // mode's type bits.
    struct stat s {};
    if (lstat(path.c_str(), &s) != 0)
        fail_with_errno("lstat " + path.string());
    return {s.st_ino, s.st_mode, s.st_uid, s.st_gid};
}

} // namespace

attribute_map attributes_of(const fs::path& path)
{
    // 64 KiB is the Linux limit for a list of names and for one value, so one call for each is
    // enough and no size is asked first.
    char names[65536];
    const ssize_t size = llistxattr(path.c_str(), names, sizeof names);
    if (size < 0)
        fail_with_errno("llistxattr " + path.string());
    attribute_map attributes;
    // Each name ends in a zero byte, so a step is its length plus one: "user.a" and "user.b" make
    // 14 bytes, with the second name at offset 7. An empty list gives an empty map.
    for (const char* name = names; name < names + size; name += std::strlen(name) + 1) {
        bytes value(65536, '\0');
        const ssize_t length = lgetxattr(path.c_str(), name, value.data(), value.size());
        if (length < 0)
            fail_with_errno("lgetxattr " + path.string() + " " + name);
        value.resize(static_cast<std::size_t>(length));
        attributes[name] = value;
    }
    return attributes;
}

void set_attribute(const fs::path& path, const std::string& name, const bytes& value)
{
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        fail_with_errno("lsetxattr " + path.string() + " " + name);
}

bytes posix_acl(std::initializer_list<acl_entry> entries)
{
    // Little-endian, as the kernel's posix_acl_xattr layout: a version
    // word, then 16-bit tag, 16-bit permissions and 32-bit id per entry.
    bytes value;
    // Appends the low `size` bytes of v, lowest first: put(1234, 4) adds d2 04 00 00. An ACL of n
    // entries thus takes 4 + 8n bytes, 44 for five.
    auto put = [&value](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i)
            value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const acl_entry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return value;
}

bytes acl_with_named_user_and_wide_mask()
{
    return posix_acl({{acl_entry::user_obj, 6},
                      {acl_entry::user, 6, 1234},
                      {acl_entry::group_obj, 4},
                      {acl_entry::mask, 6},
                      {acl_entry::other, 4}});
}

bytes default_acl_with_named_user()
{
    return posix_acl({{acl_entry::user_obj, 7},
                      {acl_entry::user, 7, 1234},
                      {acl_entry::group_obj, 5},
                      {acl_entry::mask, 7},
                      {acl_entry::other, 5}});
}

std::string why_attributes_are_unavailable(const fs::path& folder)
{
    const fs::path probe = folder / "attribute-probe";
    write_file(probe, "");
    std::string why;
    const bytes plain_acl =
        posix_acl({{acl_entry::user_obj, 6}, {acl_entry::group_obj, 4}, {acl_entry::other, 4}});
    // setxattr is called directly because set_attribute would throw where a reason is wanted. The
    // ACL is tried only once the user attribute has worked, so `why` names the first that failed.
    if (setxattr(probe.c_str(), "user.tiletools.probe", "1", 1, 0) != 0)
        why = "user attributes: " + std::string(std::strerror(errno));
    else if (setxattr(probe.c_str(), "system.posix_acl_access", plain_acl.data(), plain_acl.size(),
                      0)
             != 0)
        why = "ACLs: " + std::string(std::strerror(errno));
    fs::remove(probe);
    if (why.empty())
        return why;
    return "needs a file system with extended attributes (" + folder.string() + ": " + why + ")";
}

const property_row property_rows[] = {
    {"acl_with_named_user_and_wide_mask", set_acl_with_named_user_and_wide_mask},
    {"default_acl_on_folder_none_on_file", set_default_acl_on_folder},
    {"user_attributes_of_several_sizes", set_user_attributes},
    {"trusted_and_security_attributes", set_trusted_and_security_attributes, true},
    // Any write clears it: only the rename path can keep it.
    {"file_capability", set_file_capability, true, "security.capability"},
    {"setuid_and_setgid_6644", set_setuid_and_setgid, false, nullptr, true},
    {"setuid_executable_4755", set_setuid_executable, false, nullptr, true},
};
const std::size_t property_row_count = std::size(property_rows);

namespace {

// The extended attributes that a file made in `folder` and given `mode`
// gets there (from the folder's default ACL, say).
attribute_map attributes_of_a_new_file(const fs::path& folder, mode_t mode)
{
    const fs::path file = folder / ".a-new-file";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The mode matters to the result: fchmod also changes the mask of an ACL that the file
    // inherited, and the attributes then show it. The & drops the file type, so 0100644 becomes
    // 0644.
    if (fd < 0 || fchmod(fd, mode & 07777) != 0)
        fail_with_errno("cannot make " + file.string());
    close(fd);
    const attribute_map attributes = attributes_of(file);
    fs::remove(file);
    return attributes;
}

} // namespace

void check_rewrites_keep(const property_row& row, const fs::path& root)
{
    // A row with needs_root calls for a test process running as root even for the owner's runs,
    // since row.prepare works in this process and throws where it may not set the attribute.
    for (const bool as_root : {true, false}) {
        if (as_root && !running_as_root())
            continue; // as an ordinary user, only the owner's runs are possible
        for (const char* setup_name : {"plain", "hard_linked"}) {
            const setup& where = setup_named(setup_name);
            for (const char* scenario_name : {"tilepatch", "zerofill_replacing"}) {
                const standard_scenario& s = standard(scenario_name);
                const std::string name = std::string(as_root ? "root" : "owner")
                    + (where.in_place ? "_in_place_" : "_renaming_") + s.tool.name;
                SCOPED_TRACE(name);
                const fs::path folder = root / name;
                const fs::path target = folder / s.target;
                fs::create_directory(folder);
                lay_out(s, folder);
                hand_to_unprivileged(folder);
                // This follows the handing over because on Linux a change of owner clears set-id
                // bits and file capabilities. The snapshots below come last, so that they hold
                // what the tool will find.
                row.prepare(folder, target);
                where.make(folder, s.target);
                const file_identity before = identity_of(target);
                const attribute_map attributes = attributes_of(target);
                const std::vector<std::string> names = names_in(folder);

                const run_result r = run_tool(built(s.tool), folder, {!as_root});
                // A generic build sees no file capability.
                const bool refused = row.set_id && !(generic_posix_build && row.needs_root);
                // Only root's run is refused; the owner's goes on to the checks below and must
                // keep the bits. The streams are joined, so the message may come on either, but
                // nothing may come beside it.
                if (refused && as_root) {
                    EXPECT_EQ(r.status, s.tool.failure_status);
                    EXPECT_EQ(r.out + r.err, std::string("Unable to open ") + s.target + "\n");
                    EXPECT_EQ(identity_of(target).inode, before.inode);
                    EXPECT_EQ(attributes_of(target), attributes);
                    continue;
                }
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_SAME_BYTES(read_file(target), s.new_content);
                const file_identity after = identity_of(target);
                // On Linux a write by an ordinary user clears the set-user-ID bit, so the owner's
                // run in place passes only if the bit is put back after the writing.
                EXPECT_EQ(after.mode, before.mode)
                    << std::oct << after.mode << " for " << before.mode;
                EXPECT_EQ(after.uid, before.uid);
                EXPECT_EQ(after.gid, before.gid);
                EXPECT_EQ(names_in(folder), names);
                if (where.in_place) {
                    // The second name shows the new bytes only if the shared inode itself was
                    // written; after a rename it would still give the old ones.
                    EXPECT_SAME_BYTES(read_file(folder / second_name(s.target)), s.new_content);
                }
                if (generic_posix_build && !where.in_place) {
                    // A generic build knows no extended attributes: the
                    // renamed file has what any new file with the old mode
                    // gets in that folder, and the old ones are gone.
                    EXPECT_EQ(attributes_of(target),
                              attributes_of_a_new_file(folder, before.mode));
                    EXPECT_NE(after.inode, before.inode) << "the file is replaced by a rename";
                    continue;
                }
                attribute_map kept = attributes;
                // For file_capability the attribute stays only where root rewrites by rename; root
                // in place and both owner runs lose it. The trusted and security row names no
                // cleared attribute, so all of its attributes are expected back.
                if (row.cleared_by_writes && (where.in_place || (row.needs_root && !as_root)))
                    kept.erase(row.cleared_by_writes);
                EXPECT_EQ(attributes_of(target), kept);
                if (where.in_place || (row.needs_root && !as_root)) {
                    EXPECT_EQ(after.inode, before.inode) << "rewritten in place";
                } else {
                    EXPECT_NE(after.inode, before.inode) << "the file is replaced by a rename";
                }
            }
        }
    }
}
