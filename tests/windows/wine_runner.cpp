/*
 * Runs Windows programs under wine in three ways: to completion with output captured, at a
 * pseudo-terminal console, or as a background holder tied to an object's lifetime. All three rely
 * on environment variables set before any child starts, which children inherit. A holder talks
 * over two pipes: its constructor waits for the ready text, and closing its input later tells it
 * to go.
 */
#include "wine_runner.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set during static initialisation; the final 1 makes each value replace one inherited from the
// caller.
const bool wine_environment = [] {
    setenv("WINEPREFIX", WINE_PREFIX, 1);
    setenv("WINEARCH", WINE_ARCHITECTURE, 1);
    setenv("WINEDEBUG", "-all", 1);
    return true;
}();

// What wine's console shows, without its cursor and erase sequences and
// without the blanks it draws as cursor moves.
std::string visible_text(const std::string& screen)
{
    // For example, "a\x1b[3Cb c" becomes "abc".
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]|[ \r\n]");
    return std::regex_replace(screen, control, "");
}

} // namespace

run_result run_under_wine(const std::string& exe, const fs::path& folder, run_options options)
{
    (void)wine_environment;
    return run_tool(std::vector<std::string>{"wine", exe}, folder, options);
}

wine_console::wine_console(const std::string& exe, const fs::path& folder)
    : session_([&] {
          (void)wine_environment;
          if (chdir(folder.c_str()) == 0)
              execlp("wine", "wine", exe.c_str(), static_cast<char*>(nullptr));
      })
{
}

bool wine_console::shows(const std::string& text, std::chrono::seconds limit)
{
    // Stripped like the screen, so spaces and line breaks in `text` cannot prevent a match.
    const std::string wanted = visible_text(text);
    return session_.read_until(
        [&](const std::string& screen) {
            return visible_text(screen).find(wanted) != std::string::npos;
        },
        limit);
}

wine_holder::wine_holder(const std::string& exe, const fs::path& folder,
                         const std::vector<std::string>& arguments, const std::string& ready)
{
    (void)wine_environment;
    int to_holder[2];
    int from_holder[2];
    if (pipe(to_holder) != 0 || pipe(from_holder) != 0)
        throw std::runtime_error("pipe");
    child_ = fork();
    if (child_ == 0) {
        dup2(to_holder[0], STDIN_FILENO);
        dup2(from_holder[1], STDOUT_FILENO);
        // A leftover copy of to_holder[1] here would keep the holder's own input from ever ending.
        for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]})
            close(fd);
        std::vector<char*> words{const_cast<char*>("wine"), const_cast<char*>(exe.c_str())};
        for (const std::string& a : arguments)
            words.push_back(const_cast<char*>(a.c_str()));
        words.push_back(nullptr);
        if (chdir(folder.c_str()) == 0)
            execvp("wine", words.data());
        // Skips the exit handlers and stream flushing copied from the test process.
        _exit(127);
    }
    close(to_holder[0]);
    // Otherwise output_ would never reach end of file.
    close(from_holder[1]);
    input_ = to_holder[1];
    output_ = from_holder[0];
    std::string said(ready.size(), '\0');
    // Reads no more than `ready`'s length, leaving later output for finish().
    ready_ = readable_within(output_, std::chrono::seconds(30))
        && read(output_, said.data(), said.size()) == static_cast<ssize_t>(said.size())
        && said == ready;
}

std::string wine_holder::finish()
{
    std::string said;
    // input_ is -1 after the first call, so the destructor's call does nothing and a repeated one
    // returns an empty string.
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
        char chunk[256];
        while (readable_within(output_, std::chrono::seconds(30))) {
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0)
                break;
            said.append(chunk, static_cast<std::size_t>(got));
        }
        waitpid(child_, nullptr, 0);
    }
    return said;
}

wine_holder::~wine_holder()
{
    finish();
    close(output_);
}
