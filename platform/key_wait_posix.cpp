#include "key_wait.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

// All the state of the wait, shared with the signal handlers below.

// The terminal's settings before the wait, and the tool's own for it (as
// the terminal took them).
termios saved_settings;
termios single_key_settings;

// Set while single keys are wanted: a resume after Ctrl-Z puts them back
// only then, never once the wait is over.
volatile sig_atomic_t single_keys_wanted = 0;

// The signals that stop the wait early: Ctrl-C, Ctrl-\, a hang-up of the
// terminal and kill's default end the tool; Ctrl-Z suspends it.
constexpr int handled_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP};
constexpr std::size_t handled_count = sizeof handled_signals / sizeof handled_signals[0];
struct sigaction previous_actions[handled_count];
bool handler_installed[handled_count];

// Ctrl-Z's handler, put back by itself after each resume.
struct sigaction suspending_action;

// SIGCONT's handler, for a stop the tool had no hand in (SIGSTOP from
// another program): the shell then set its own settings while the tool was
// stopped.
struct sigaction previous_continue_action;
bool continue_handler_installed = false;

sigset_t all_handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : handled_signals)
        sigaddset(&set, s);
    return set;
}

// Started in the background, the tool waits to be brought to the foreground
// before it reads the terminal's settings, as job-control programs do: until
// then they may be a line editor's, not the shell's. From the background,
// tcdrain stops the process on SIGTTOU until `fg`, and changes nothing.
// Returns false where the tool can never be brought forward (its process
// group is orphaned) or would not stop (SIGTTOU ignored or blocked): then
// the terminal is not touched at all. A terminal that is not the
// controlling one (tcgetpgrp fails) has no foreground to wait for.
// Async-signal-safe: the suspend handler calls it too.
bool wait_until_foreground()
{
    for (;;) {
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground == -1 || foreground == getpgrp())
            return true;
        // Success while still behind means no stop happened.
        if (tcdrain(STDIN_FILENO) == 0)
            return tcgetpgrp(STDIN_FILENO) == getpgrp();
        if (errno != EINTR)
            return false;
    }
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Puts the saved settings back only while the tool's own are in effect:
// once another program (the shell, after a stop) has set its own, they are
// left alone.
void restore_if_still_ours()
{
    // Zeroed: a C library whose termios is larger than the kernel's (musl)
    // has bytes that tcgetattr leaves as they were, and they are compared.
    termios current{};
    if (tcgetattr(STDIN_FILENO, &current) == 0 && same_settings(current, single_key_settings))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

// Every call in the handlers below is async-signal-safe. Each handler runs
// with the other handled signals and SIGTTOU blocked: no signal lands
// between its restore and its raise, and with SIGTTOU blocked the restore
// goes through even from the background, where a stopped or background job
// would otherwise stop again on it and never end.

extern "C" void restore_terminal_and_end(int signal_number)
{
    // The default action is back: the process ends as that signal asks.
    restore_if_still_ours();
    (void)raise(signal_number);
}

extern "C" void restore_terminal_and_suspend(int signal_number)
{
    // The shell gets its terminal back as it was while the tool is stopped.
    const int saved_errno = errno;
    restore_if_still_ours();
    (void)raise(signal_number);
    // Continued: the handler is back for the next Ctrl-Z. A signal sent while
    // the tool was stopped (a shell's kill sends SIGTERM, then SIGCONT) is
    // let in first, so it ends the tool rather than wait behind a stop for
    // the terminal. Then the wait goes on with single keys, once the tool
    // is in the foreground again.
    sigaction(signal_number, &suspending_action, nullptr);
    sigset_t let_in = all_handled_signals();
    sigaddset(&let_in, SIGTTOU);
    sigprocmask(SIG_UNBLOCK, &let_in, nullptr);
    if (single_keys_wanted && wait_until_foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &single_key_settings);
    errno = saved_errno;
}

extern "C" void set_single_keys_again(int)
{
    // Continued after any stop: in the foreground, the wait goes on with
    // single keys; in the background it waits for the `fg` that sends
    // SIGCONT again. Settings already the tool's own are left as they are.
    const int saved_errno = errno;
    // Zeroed: a C library whose termios is larger than the kernel's (musl)
    // has bytes that tcgetattr leaves as they were, and they are compared.
    termios current{};
    if (single_keys_wanted && tcgetpgrp(STDIN_FILENO) == getpgrp()
        && tcgetattr(STDIN_FILENO, &current) == 0 && !same_settings(current, single_key_settings))
        tcsetattr(STDIN_FILENO, TCSANOW, &single_key_settings);
    errno = saved_errno;
}

// SA_RESETHAND puts back the default action on entry and SA_NODEFER lets
// the handler's raise take effect at once; the mask holds the other
// handled signals and SIGTTOU.
struct sigaction one_shot_action(void (*handler)(int), int signal_number)
{
    struct sigaction action {};
    action.sa_mask = all_handled_signals();
    sigdelset(&action.sa_mask, signal_number);
    sigaddset(&action.sa_mask, SIGTTOU);
    action.sa_handler = handler;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    return action;
}

void install_restoring_handlers()
{
    suspending_action = one_shot_action(restore_terminal_and_suspend, SIGTSTP);
    for (std::size_t i = 0; i < handled_count; ++i) {
        const int s = handled_signals[i];
        const struct sigaction action =
            s == SIGTSTP ? suspending_action : one_shot_action(restore_terminal_and_end, s);
        handler_installed[i] = false;
        if (sigaction(s, nullptr, &previous_actions[i]) != 0)
            continue;
        // A signal the tool was started with ignored stays ignored.
        if (previous_actions[i].sa_handler == SIG_IGN)
            continue;
        handler_installed[i] = sigaction(s, &action, nullptr) == 0;
    }
    struct sigaction resume {};
    resume.sa_mask = all_handled_signals();
    sigaddset(&resume.sa_mask, SIGTTOU);
    resume.sa_handler = set_single_keys_again;
    resume.sa_flags = SA_RESTART;
    continue_handler_installed = sigaction(SIGCONT, &resume, &previous_continue_action) == 0;
}

void remove_restoring_handlers()
{
    for (std::size_t i = 0; i < handled_count; ++i)
        if (handler_installed[i])
            sigaction(handled_signals[i], &previous_actions[i], nullptr);
    if (continue_handler_installed)
        sigaction(SIGCONT, &previous_continue_action, nullptr);
}

void block_until_input()
{
#ifdef __APPLE__
    // macOS's poll() does not serve terminals; select() does.
    for (;;) {
        fd_set input;
        FD_ZERO(&input);
        FD_SET(STDIN_FILENO, &input);
        if (select(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr) >= 0 || errno != EINTR)
            return;
    }
#else
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, -1) < 0 && errno == EINTR) {}
#endif
}

} // namespace

void wait_for_key()
{
    if (!isatty(STDIN_FILENO))
        return;
    if (!wait_until_foreground())
        return;
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return;

    single_key_settings = saved_settings;
    single_key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_key_settings.c_cc[VMIN] = 1;
    single_key_settings.c_cc[VTIME] = 0;

    install_restoring_handlers();
    single_keys_wanted = 1;
    // TCSANOW, not TCSAFLUSH: a key typed before the wait must stay queued.
    // The settings are read back, since the handlers compare against what
    // the terminal really holds, and a driver may not take every bit.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &single_key_settings) == 0) {
        (void)tcgetattr(STDIN_FILENO, &single_key_settings);
        block_until_input();
    }

    // The wait is over: no handled signal may now set single keys again or
    // end the tool between the restore and the handlers' removal. One that
    // came meanwhile takes its default action once they are gone.
    sigset_t handled = all_handled_signals();
    sigaddset(&handled, SIGCONT);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &handled, &before);
    single_keys_wanted = 0;
    restore_if_still_ours();
    remove_restoring_handlers();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}
