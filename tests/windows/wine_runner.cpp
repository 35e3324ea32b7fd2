#include "wine_runner.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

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
    const std::string wanted = visible_text(text);
    return session_.read_until(
        [&](const std::string& screen) {
            return visible_text(screen).find(wanted) != std::string::npos;
        },
        limit);
}
