#pragma once

#include <string>
#include <vector>

#include "mounts.h"
#include "requirements.h"

// An Apache WebDAV server on a free local port, serving `scratch`/dav as
// www-data and logging each request's method and path; stopped through its
// own pid file when it ends, so that no other server is touched.
class webdav_server {
public:
    explicit webdav_server(const fs::path& scratch);
    ~webdav_server();
    webdav_server(const webdav_server&) = delete;
    webdav_server& operator=(const webdav_server&) = delete;

    // The folder served; files laid out there belong to the server once
    // `hand_over()` gives them to www-data.
    const fs::path& files() const { return files_; }
    void hand_over() const;
    std::string url() const;
    // The requests served so far, "METHOD /path" each.
    std::vector<std::string> requests() const;

private:
    fs::path files_;
    fs::path run_;
    int port_ = 0;
};

std::vector<program_in_package> webdav_needs();

// Mounts `server` with davfs2 (locks on, no credentials asked) on
// `scratch`/mnt and returns that folder.
fs::path mount_davfs(const fs::path& scratch, const webdav_server& server, mount_stack& mounts);
