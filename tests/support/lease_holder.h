#pragma once

// Another process holding a write lease on a file, as an NFS server does
// for a client's delegation or Samba for an oplock. Told to break it (the
// kernel sends SIGIO), it lets go after a pause (0.2 s unless told); or, as
// another local user
// who owns the file, it first puts a FIFO in the file's place and keeps
// the lease 2 s more, so that a tool that opens the name again would wait
// on the FIFO.

#include "files.h"

#include <chrono>

#include <sys/types.h>

enum class lease_break { let_go, swap_in_a_fifo };

class lease_holder {
public:
    // Holds the lease as this process's user, or, where `unprivileged`, as
    // the unprivileged user (users.h); where it lets go, it does so
    // `pause` after the break.
    lease_holder(const fs::path& file, lease_break on_break, bool unprivileged = false,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(200));
    ~lease_holder();
    lease_holder(const lease_holder&) = delete;
    lease_holder& operator=(const lease_holder&) = delete;

    bool held() const { return held_; }
    // Whether it was told to break the lease, and did what it does then.
    bool broken();

private:
    pid_t child_ = -1;
    int told_ = -1;
    bool held_ = false;
};
