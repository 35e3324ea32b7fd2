#pragma once

// The setups that a rewrite meets beyond a plain folder, made one way for
// every suite that runs them: the fault suites, the power-cut suite and the
// table of what a rewrite keeps. Each is made over a folder that already
// holds a scenario's inputs, and says what it leaves there and how the
// target must be rewritten.
//
// To add one, add a row to `setups` in setups.cpp:
//
//   {"hard_linked", add_second_link, "", second_name, true, false},

#include <string>
#include <vector>

#include "files.h"

struct setup {
    const char* name;
    // Turns `folder`, laid out with `target`, into the setup.
    void (*make)(const fs::path& folder, const std::string& target);
    // Where the target's content is afterwards, relative to the folder:
    // empty for the target itself, or the file a link names.
    const char* content_in;
    // The names the setup adds to the folder, for a target named `target`.
    std::vector<std::string> (*added_names)(const std::string& target);
    // Rewritten in place (other hard links keep the file), not renamed.
    bool in_place;
    // The tool must run as a user whom the folder's mode binds.
    bool unprivileged;
};

// "plain", "hard_linked" (a second name, "copy" with the target's
// extension), "linked_into_subfolder" (the target a link to the file of
// that name in "sub"), "drop_box" (a folder that can be written but not
// read, handed to the unprivileged user) and "with_acl" (an access ACL with
// a named user and a mask wider than the group entry).
const setup& setup_named(const char* name);

// The file that holds the target's content in `folder` set up as `s`.
fs::path content_path(const setup& s, const fs::path& folder, const std::string& target);
// The target's second name in the "hard_linked" setup.
std::string second_name(const std::string& target);
