#pragma once

// A Samba share that only the test reaches: smbd on the loopback address
// of a network namespace of its own, so that no traffic leaves the machine
// and no other server's port is taken, reached through smbnetfs (a FUSE
// SMB client) and, as a second client, smbclient. Everything is undone by
// the process group and the mount point it made, also when a test fails.

#include <string>
#include <vector>

#include <sys/types.h>

#include "mounts.h"
#include "requirements.h"

// What a share test needs besides mounts.
std::vector<program_in_package> smb_share_needs();

class smb_share {
public:
    // Serves the folder `scratch`/server as the share "levels", to anyone,
    // and mounts it with smbnetfs below `scratch`.
    explicit smb_share(const fs::path& scratch);
    ~smb_share();
    smb_share(const smb_share&) = delete;
    smb_share& operator=(const smb_share&) = delete;

    // The shared folder as the server holds it.
    const fs::path& on_server() const { return on_server_; }
    // The shared folder as smbnetfs shows it.
    const fs::path& on_client() const { return on_client_; }
    // The words that run `command` in the server's network namespace.
    std::vector<std::string> in_its_network(std::vector<std::string> command) const;
    // Gives the file `name` of the share the DOS read-only attribute, which
    // the server keeps and any client's write then meets, as a Windows
    // user's "Read-only" box does.
    void make_read_only(const std::string& name) const;
    // Whether the server lists the file `name` as open by a client.
    bool lists_open(const std::string& name) const;

private:
    void wait_until_served() const;
    void stop();

    fs::path base_;
    fs::path on_server_;
    fs::path on_client_;
    pid_t server_ = -1;
    mount_stack mounts_;
};

// A second client that holds a file of the share open for reading and
// writing (smbclient's "open"), as another machine's program would, until
// it goes.
class smb_file_holder {
public:
    smb_file_holder(const smb_share& share, const std::string& name);
    ~smb_file_holder();
    smb_file_holder(const smb_file_holder&) = delete;
    smb_file_holder& operator=(const smb_file_holder&) = delete;

private:
    void stop();

    pid_t client_ = -1;
    int commands_ = -1;
};
