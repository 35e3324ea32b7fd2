#include "key_wait.h"

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_settings;
termios single_key_settings;

// The signals that stop the wait early: Ctrl-C, Ctrl-\, a hang-up of the
// terminal and kill's default end the tool; Ctrl-Z suspends it.
constexpr int handled_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP};
constexpr std::size_t handled_count = sizeof handled_signals / sizeof handled_signals[0];
struct sigaction previous_actions[handled_count];
bool handler_installed[handled_count];

// Every call in the handlers below is async-signal-safe.

extern "C" void restore_terminal_and_end(int signal_number)
{
    // The default action is back: the process ends as that signal asks.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    (void)raise(signal_number);
}

struct sigaction suspending_action;

extern "C" void restore_terminal_and_suspend(int signal_number)
{
    // The shell gets its terminal back as it was while the tool is stopped.
    const int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    (void)raise(signal_number);
    // Continued by `fg`: the handler is back for the next Ctrl-Z, and the
    // wait goes on with single keys.
    sigaction(signal_number, &suspending_action, nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &single_key_settings);
    errno = saved_errno;
}

// SA_RESETHAND puts back the default action on entry and SA_NODEFER lets
// the handler's raise take effect at once.
struct sigaction one_shot_action(void (*handler)(int))
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    return action;
}

void install_restoring_handlers()
{
    suspending_action = one_shot_action(restore_terminal_and_suspend);
    const struct sigaction ending_action = one_shot_action(restore_terminal_and_end);
    for (std::size_t i = 0; i < handled_count; ++i) {
        const struct sigaction& action =
            handled_signals[i] == SIGTSTP ? suspending_action : ending_action;
        // A signal the tool was started with ignored stays ignored.
        handler_installed[i] = sigaction(handled_signals[i], nullptr, &previous_actions[i]) == 0
            && previous_actions[i].sa_handler != SIG_IGN
            && sigaction(handled_signals[i], &action, nullptr) == 0;
    }
}

void remove_restoring_handlers()
{
    for (std::size_t i = 0; i < handled_count; ++i)
        if (handler_installed[i])
            sigaction(handled_signals[i], &previous_actions[i], nullptr);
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

    single_key_settings = saved_settings;
    single_key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_key_settings.c_cc[VMIN] = 1;
    single_key_settings.c_cc[VTIME] = 0;

    install_restoring_handlers();
    // TCSANOW, not TCSAFLUSH: a key typed before the wait must stay queued.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key_settings) == 0) {
        block_until_input();
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    }
    remove_restoring_handlers();
}
