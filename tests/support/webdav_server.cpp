/*
 * Runs a private Apache WebDAV server for a test and mounts it through davfs2. The constructor
 * picks a port, writes a configuration into the scratch folder, gives the folders to www-data,
 * starts apache2 and returns once the port takes a connection. The configuration, pid file, lock
 * database and logs share one folder beside the served one, so clients never see them. The
 * destructor and `requests()` find the server's state again through those files. `mount_davfs`
 * needs a server that is already up, as it mounts that server's URL.
 */
#include "webdav_server.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

// A port no socket holds now: the kernel's pick for a socket bound to 0.
int free_local_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 leaves the choice to the kernel, and only `getsockname` tells which port
    // it took, overwriting `address`.
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0)
        close(fd);
    // Checked after the close, so that the throw leaks no descriptor.
    if (!bound)
        throw std::runtime_error("no free local port");
    // The port is in network byte order: 8080 is stored as bytes 1F 90, which a little-endian
    // machine would read as 36895 without `ntohs`.
    return ntohs(address.sin_port);
}

// Whether a server takes connections on `port`.
bool answers(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

// The temporary stream closes at the end of the statement, so the text is on file before a program
// started next reads it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

std::vector<program_in_package> webdav_needs()
{
    return {{"apache2", "apache2"}, {"mount.davfs", "davfs2"}};
}

webdav_server::webdav_server(const fs::path& scratch)
    : files_(scratch / "dav"), run_(scratch / "dav-run"), port_(free_local_port())
{
    fs::create_directory(files_);
    fs::create_directory(run_);
    // www-data must reach both folders through the scratch folder.
    fs::permissions(scratch, fs::perms::others_exec, fs::perm_options::add);
    const std::string modules = "/usr/lib/apache2/modules/";
    // Paths go in unquoted, so the scratch path must hold no spaces. The "request" format logs a
    // line such as "PUT /level1.pln".
    write_text(run_ / "httpd.conf",
               "ServerRoot /etc/apache2\n"
               "ServerName 127.0.0.1\n"
               "PidFile "
                   + (run_ / "httpd.pid").string() + "\nListen 127.0.0.1:" + std::to_string(port_)
                   + "\nUser www-data\nGroup www-data\n"
                     "ErrorLog "
                   + (run_ / "error.log").string() + "\nLoadModule mpm_event_module " + modules
                   + "mod_mpm_event.so\nLoadModule authz_core_module " + modules
                   + "mod_authz_core.so\nLoadModule dav_module " + modules
                   + "mod_dav.so\nLoadModule dav_fs_module " + modules
                   + "mod_dav_fs.so\n"
                     "DAVLockDB "
                   + (run_ / "locks").string() + "\nLogFormat \"%m %U\" request\nCustomLog "
                   + (run_ / "requests.log").string() + " request\nDocumentRoot " + files_.string()
                   + "\n<Directory " + files_.string()
                   + ">\n  Dav On\n  Require all granted\n</Directory>\n");
    // Before the start, since the server's workers run as www-data and must write both the served
    // files and the lock database.
    run_or_throw({"chown", "-R", "www-data:www-data", files_.string(), run_.string()});
    run_or_throw({"apache2", "-f", (run_ / "httpd.conf").string(), "-k", "start"});
    // Ready once it answers.
    for (int tries = 0; tries < 100; ++tries) {
        if (answers(port_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after 100 tries 50 ms apart, about five seconds.
    throw std::runtime_error("the WebDAV server did not start");
}

webdav_server::~webdav_server()
{
    // The stop command only signals the server, which removes its pid file as it shuts down; the
    // wait for that is bounded at about five seconds. `run_tool` hands back a failure status where
    // `run_or_throw` would throw out of a destructor.
    const fs::path pid_file = run_ / "httpd.pid";
    (void)run_tool({"apache2", "-f", (run_ / "httpd.conf").string(), "-k", "stop"},
                   fs::current_path());
    for (int tries = 0; tries < 100 && fs::exists(pid_file); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void webdav_server::hand_over() const
{
    run_or_throw({"chown", "-R", "www-data:www-data", files_.string()});
}

std::string webdav_server::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> webdav_server::requests() const
{
    // Each call reads the log from its start, so earlier requests come back too; a log that cannot
    // be opened gives an empty list.
    std::vector<std::string> lines;
    std::ifstream log(run_ / "requests.log");
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

fs::path mount_davfs(const fs::path& scratch, const webdav_server& server, mount_stack& mounts)
{
    const fs::path point = scratch / "mnt";
    const fs::path cache = scratch / "davfs-cache";
    fs::create_directory(point);
    fs::create_directory(cache);
    // mount.davfs works as the davfs2 user in its cache.
    fs::permissions(cache, fs::perms::all | fs::perms::sticky_bit);
    // With `use_locks 1` the client sends LOCK requests, which the server can grant because its
    // configuration names a DAVLockDB.
    write_text(scratch / "davfs2.conf",
               "cache_dir " + cache.string() + "\nuse_locks 1\nask_auth 0\n");
    mounts.mount({"mount", "-t", "davfs", "-o", "conf=" + (scratch / "davfs2.conf").string(),
                  server.url(), point.string()},
                 point);
    return point;
}
