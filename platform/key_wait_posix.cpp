#include "key_wait.h"

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_settings;

// The signals a user sends to end a waiting tool: Ctrl-C, Ctrl-\, a hang-up
// of the terminal, and kill's default.
constexpr int ending_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr std::size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];
struct sigaction previous_actions[ending_signal_count];
bool handler_installed[ending_signal_count];

extern "C" void restore_terminal_and_end(int signal_number)
{
    // Both calls are async-signal-safe. SA_RESETHAND has put back the
    // default action and SA_NODEFER lets it act at once, so the process
    // ends as that signal asks.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    (void)raise(signal_number);
}

void install_restoring_handlers()
{
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < ending_signal_count; ++i) {
        // A signal the tool was started with ignored stays ignored.
        handler_installed[i] = sigaction(ending_signals[i], nullptr, &previous_actions[i]) == 0
            && previous_actions[i].sa_handler != SIG_IGN
            && sigaction(ending_signals[i], &action, nullptr) == 0;
    }
}

void remove_restoring_handlers()
{
    for (std::size_t i = 0; i < ending_signal_count; ++i)
        if (handler_installed[i])
            sigaction(ending_signals[i], &previous_actions[i], nullptr);
}

void block_until_input()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

void wait_for_key()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return;

    termios single_keys = saved_settings;
    single_keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_keys.c_cc[VMIN] = 1;
    single_keys.c_cc[VTIME] = 0;

    install_restoring_handlers();
    // TCSANOW, not TCSAFLUSH: a key typed before the wait must stay queued.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &single_keys) == 0) {
        block_until_input();
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    }
    remove_restoring_handlers();
}
