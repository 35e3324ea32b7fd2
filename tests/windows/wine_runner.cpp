#include "wine_runner.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const bool wine_environment = [] {
    setenv("WINEPREFIX", WINE_PREFIX, 1);
    setenv("WINEARCH", "win32", 1);
    setenv("WINEDEBUG", "-all", 1);
    return true;
}();

// What wine's console shows, without its cursor and erase sequences and
// without the blanks it draws as cursor moves.
std::string visible_text(const std::string& screen)
{
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]|[ \r\n]");
    return std::regex_replace(screen, control, "");
}

} // namespace

run_result run_under_wine(const std::string& exe, const fs::path& folder)
{
    (void)wine_environment;
    return run_tool(std::vector<std::string>{"wine", exe}, folder);
}

wine_console::wine_console(const std::string& exe, const fs::path& folder)
{
    (void)wine_environment;
    child_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (child_ < 0)
        throw std::runtime_error("forkpty failed");
    if (child_ == 0) {
        if (chdir(folder.c_str()) == 0)
            execlp("wine", "wine", exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

wine_console::~wine_console()
{
    if (running()) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    close(master_);
}

bool wine_console::shows(const std::string& text, std::chrono::seconds limit)
{
    const std::string wanted = visible_text(text);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    while (visible_text(screen_).find(wanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!readable_within(master_, std::chrono::milliseconds(100)))
            continue;
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void wine_console::type(const std::string& keys)
{
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type at the console");
}

bool wine_console::running()
{
    if (ended_)
        return false;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) != child_)
        return true;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int wine_console::wait_for_end(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            ended_ = true;
            status_ = -1;
            return -1;
        }
        // Keep the terminal drained so that the console never blocks on
        // output. Once the program has let go of it, reads fail at once.
        if (!readable_within(master_, std::chrono::milliseconds(50))
            || read(master_, buffer, sizeof buffer) <= 0)
            usleep(10000);
    }
    return status_;
}
