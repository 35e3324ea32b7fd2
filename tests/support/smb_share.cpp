/*
 * Runs smbd in a forked child with its own process group and network namespace, waits until a
 * client can list the share, then mounts it through smbnetfs. Clients enter that namespace through
 * in_its_network, which needs the server's process to be alive. A smb_file_holder keeps a file
 * open by feeding smbclient through a pipe that stays open. Both classes clean up in stop(),
 * called by the destructor and by a constructor that fails once its child runs.
 */
#include "smb_share.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

// The server's settings: everything it keeps lives below `base`.
std::string server_settings(const fs::path& base, const fs::path& shared)
{
    const std::string b = base.string();
    std::string s = "[global]\n"
                    "  server role = standalone server\n"
                    "  interfaces = lo\n"
                    "  bind interfaces only = yes\n"
                    "  smb ports = 445\n"
                    "  disable netbios = yes\n";
    s += "  state directory = " + b + "/state\n";
    s += "  private dir = " + b + "/private\n";
    s += "  lock directory = " + b + "/lock\n";
    s += "  cache directory = " + b + "/cache\n";
    s += "  pid directory = " + b + "/run\n";
    s += "  ncalrpc dir = " + b + "/run/ncalrpc\n";
    s += "  log file = " + b + "/log.%m\n";
    // A client with an unknown user name becomes the guest, which is root here, so no accounts
    // need to be set up.
    s += "  map to guest = Bad User\n"
         "  guest account = root\n"
         "  load printers = no\n"
         "  printing = bsd\n"
         "  printcap name = /dev/null\n"
         "  disable spoolss = yes\n"
         "[levels]\n";
    s += "  path = " + shared.string() + "\n";
    s += "  read only = no\n"
         "  guest ok = yes\n"
         "  force user = root\n";
    return s;
}

// In the server's child: the loopback interface of its new network
// namespace, which starts down, brought up.
bool bring_up_loopback()
{
    // The socket carries no traffic; the ioctls only need one as a handle.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and IFF_UP is added to them, so that the others stay as they were.
    // A failed step stops the chain before the next.
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (s >= 0)
        close(s);
    return up;
}

} // namespace

std::vector<program_in_package> smb_share_needs()
{
    return {{"smbd", "samba"},
            {"smbstatus", "samba"},
            {"smbclient", "smbclient"},
            {"smbnetfs", "smbnetfs"},
            {"nsenter", "util-linux"}};
}

smb_share::smb_share(const fs::path& scratch)
    : base_(scratch / "smb"), on_server_(scratch / "server")
{
    // The names are joined as strings because `base_ / "/state"` would drop the base: an absolute
    // right-hand path replaces the left. The empty name makes the base itself.
    for (const char* folder :
         {"", "/state", "/private", "/lock", "/cache", "/run", "/client/.smb"})
        fs::create_directories(base_.string() + folder);
    fs::create_directory(on_server_);
    write_file(base_ / "smb.conf", server_settings(base_, on_server_));
    // smbnetfs reads its settings and libsmbclient's below HOME, and takes
    // a password file only when no one else may read it.
    write_file(base_ / "client/.smb/smb.conf", "[global]\n");
    const fs::path client_settings = base_ / "client/.smb/smbnetfs.conf";
    write_file(client_settings, "auth \"guest\" \"\"\nsmb_query_browsers \"false\"\n");
    fs::permissions(client_settings, fs::perms::owner_read | fs::perms::owner_write);

    server_ = fork();
    if (server_ < 0)
        fail_with_errno("fork");
    if (server_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        // The namespace must be new before the loopback is brought up, or the call would act on
        // the test's own interface. The group, the namespace and the redirected streams all
        // survive the exec. _exit ends the child without running the test program's exit handlers.
        if (setpgid(0, 0) != 0 || unshare(CLONE_NEWNET) != 0 || !bring_up_loopback() || null < 0
            || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        const std::string settings = (base_ / "smb.conf").string();
        // --no-process-group keeps smbd in the group made above, which stop() signals as a whole.
        execlp("smbd", "smbd", "-s", settings.c_str(), "--foreground", "--no-process-group",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Set here too, so that the group is there to end whenever this ends.
    setpgid(server_, server_);
    try {
        wait_until_served();
        const fs::path point = scratch / "share";
        fs::create_directory(point);
        mounts_.mount(in_its_network({"env", "HOME=" + (base_ / "client").string(), "smbnetfs",
                                      point.string(), "-o", "config=" + client_settings.string()}),
                      point);
        // smbnetfs shows a server as a folder and its shares as folders below it.
        on_client_ = point / "127.0.0.1" / "levels";
    } catch (...) {
        // A constructor that throws gets no destructor call, so the server and any mount must be
        // ended here.
        stop();
        throw;
    }
}

void smb_share::wait_until_served() const
{
    // Ready once the server has a network of its own, and a client there
    // can list the share.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Until the child has left the test's namespace both links are equal, and a client sent there
    // would look for the share on the test's own loopback. No client runs before they differ.
    const fs::path ours = fs::read_symlink("/proc/self/ns/net");
    for (;;) {
        std::error_code unknown;
        const fs::path its =
            fs::read_symlink("/proc/" + std::to_string(server_) + "/ns/net", unknown);
        const run_result r = its == ours
            ? run_result{}
            : run_tool(in_its_network({"smbclient", "-N", "//127.0.0.1/levels", "-c", "ls"}),
                       base_);
        if (r.status == 0)
            break;
        // A nonzero waitpid means the server has ended, so the wait gives up at once rather than
        // after 30 seconds.
        if (std::chrono::steady_clock::now() > deadline || waitpid(server_, nullptr, WNOHANG) != 0)
            throw std::runtime_error("the share does not start: " + r.out + r.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

smb_share::~smb_share() { stop(); }

void smb_share::stop()
{
    // The mount goes first, while the server behind it still runs.
    mounts_.undo_all();
    // Without this guard, negating -1 would signal process 1, and 0 would signal the test's own
    // group.
    if (server_ <= 0)
        return;
    // smbd and the workers it forks share the process group it was started in.
    kill(-server_, SIGTERM);
    // Gives the server up to 100 times 50 ms, about 5 seconds, to end by itself.
    for (int waited = 0; waited < 100 && waitpid(server_, nullptr, WNOHANG) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sent to the group even when smbd has ended, for workers that outlast it.
    kill(-server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
}

std::vector<std::string> smb_share::in_its_network(std::vector<std::string> command) const
{
    // "--" ends nsenter's own options, so that those of the command, such as -N, reach the
    // command.
    command.insert(command.begin(),
                   {"nsenter", "--net=/proc/" + std::to_string(server_) + "/ns/net", "--"});
    return command;
}

bool smb_share::lists_open(const std::string& name) const
{
    // Runs outside the server's namespace: smbstatus finds the server's state through the settings
    // file, not over the network. The spaces around the name keep "a.til" from matching "ba.til".
    const run_result r = run_tool({"smbstatus", "-s", (base_ / "smb.conf").string(), "-L"}, base_);
    return r.status == 0 && r.out.find(" " + name + " ") != std::string::npos;
}

void smb_share::make_read_only(const std::string& name) const
{
    // The quotes let the name hold spaces.
    run_or_throw(in_its_network(
        {"smbclient", "-N", "//127.0.0.1/levels", "-c", "setmode \"" + name + "\" +r"}));
}

smb_file_holder::smb_file_holder(const smb_share& share, const std::string& name)
{
    int commands[2];
    // Close-on-exec matters for the write end: if smbclient inherited it, its input would never
    // end and stop() could not finish it by closing ours. dup2 clears the flag on the copy that
    // becomes standard input.
    if (pipe2(commands, O_CLOEXEC) != 0)
        fail_with_errno("pipe");
    std::vector<std::string> words =
        share.in_its_network({"smbclient", "-N", "//127.0.0.1/levels"});
    std::vector<char*> argv = exec_arguments(words);
    client_ = fork();
    if (client_ < 0)
        fail_with_errno("fork");
    if (client_ == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(commands[0], 0) < 0 || dup2(null, 1) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With the test's read end closed, a write fails once the client is gone.
    close(commands[0]);
    commands_ = commands[1];
    // A write to a client that has ended must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    const std::string open_it = "open \"" + name + "\"\n";
    const bool asked =
        write(commands_, open_it.data(), open_it.size()) == static_cast<ssize_t>(open_it.size());
    // Held once the server lists the file as open.
    for (int waited = 0; asked && waited < 200; ++waited) {
        // Up to 200 tries 100 ms apart, so at least 20 seconds before giving up. A failed or short
        // write skips the loop and goes straight to the error.
        if (share.lists_open(name))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    throw std::runtime_error("smbclient does not hold " + name + " open");
}

smb_file_holder::~smb_file_holder() { stop(); }

void smb_file_holder::stop()
{
    // Also keeps a repeated call from closing the pipe's descriptor twice.
    if (client_ < 0)
        return;
    // smbclient ends at the end of its commands.
    close(commands_);
    for (int waited = 0; waited < 100 && waitpid(client_, nullptr, WNOHANG) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(client_, SIGKILL);
    waitpid(client_, nullptr, 0);
    client_ = -1;
}
