#pragma once

// The unprivileged user that tests run as when they run as root, so that
// file modes bind them.

#include <string>

#include "files.h"

// The uid and gid of the unprivileged user tests drop to when run as root.
constexpr unsigned unprivileged_id = 65534;
// Whether the tests run as root and so can drop to the unprivileged user.
bool running_as_root();
// In a child process of root's: becomes the unprivileged user, uid and gid,
// with no other group. False where that fails.
bool become_unprivileged();
// Gives `path` and everything below it to the unprivileged user.
void hand_to_unprivileged(const fs::path& path);

// A copy of `tool` that the unprivileged user may run, whatever the rights on
// the build tree; a program named without a folder (found on PATH) as it is.
std::string runnable_by_all(const std::string& tool);
