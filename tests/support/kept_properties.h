#pragma once

// What a rewrite must keep of the file it replaces, beyond its content:
// ACLs, extended attributes and set-id bits, on the rename path and on the
// in-place path (a hard-linked file), as root and as the file's owner. The
// black-box tests run the table in a scratch folder, the file-system matrix
// on each file system that holds extended attributes.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include <sys/types.h>

#include "tool_runner.h"

// A file's extended attributes by name; its ACLs are the ones named
// system.posix_acl_access and system.posix_acl_default.
using attribute_map = std::map<std::string, bytes>;
attribute_map attributes_of(const fs::path& path);
void set_attribute(const fs::path& path, const std::string& name, const bytes& value);

// One entry of a POSIX ACL, as Linux stores it in its extended attribute.
struct acl_entry {
    enum tag_type : std::uint16_t {
        user_obj = 0x01,
        user = 0x02,
        group_obj = 0x04,
        group = 0x08,
        mask = 0x10,
        other = 0x20,
    };
    tag_type tag;
    std::uint16_t permissions;     // 4 read, 2 write, 1 execute
    std::uint32_t id = 0xffffffff; // the named user or group; none for the others
};
// The attribute value of an ACL made of `entries`, in the order given
// (Linux wants them sorted by tag, then id).
bytes posix_acl(std::initializer_list<acl_entry> entries);

// An access ACL that gives user 1234 read and write, with a mask wider than
// the group entry (rw- over r--): a rewrite that drops it leaves the mask in
// the group bits.
bytes acl_with_named_user_and_wide_mask();
// A folder's default ACL, which a new file there takes by itself.
bytes default_acl_with_named_user();

// Why files in `folder` cannot carry user attributes and ACLs (the file
// system lacks them), or empty when they can.
std::string why_attributes_are_unavailable(const fs::path& folder);

// How a row sets up what the old file carries, before a run.
struct property_row {
    const char* name;
    // Gives the old file `target`, or its folder, what the row is about.
    void (*prepare)(const fs::path& folder, const fs::path& target);
    // Only root may set these (trusted.*, security.*). The owner cannot give
    // them to a new file either, so its rewrite goes in place.
    bool needs_root = false;
    // The attribute the row sets that any write to the file clears (a file
    // capability): a rewrite in place loses it, as the README says.
    const char* cleared_by_writes = nullptr;
    // Set-user-ID or set-group-ID: no data image in a folder another user
    // may write, so root's runs in the owner's folder refuse it. (A file
    // capability serves only a file that can be run: a level's is kept.)
    bool set_id = false;
};
extern const property_row property_rows[];
extern const std::size_t property_row_count;

// Runs both replacing tools (tilepatch over a level, zerofill over an old
// empty.til) for `row` in fresh folders below `root`: as root on a file of
// the unprivileged user, and as that user, its owner; through a rename and,
// with a second hard link, in place. Each run must succeed with the new
// content and the old mode and exact attributes, and leave no other file.
// The unprivileged user must be able to reach `root`.
void check_rewrites_keep(const property_row& row, const fs::path& root);
