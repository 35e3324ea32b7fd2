/*
 * Runs a tool as a shell runs a job and reports how it ended. watch_tool saves the terminal's
 * settings and forks the tool into its own process group. Then it loops: it looks for a stop or an
 * end, and waits up to 10 ms for a word from the test, which act_on carries out. shell_settings
 * hands the saved settings to act_on, so it must be filled before the loop.
 */
#include "pty_jobs.h"

#include <algorithm>

#include <poll.h>
#include <sys/resource.h>
#include <termios.h>

#include <vector>

namespace {

// The shell's own settings, which bringing a job forward puts back.
termios shell_settings;

// Carries out one word of the test on the job `child`.
void act_on(char word, pid_t child)
{
    switch (word) {
    case send_term:
        kill(child, SIGTERM);
        break;
    case send_hangup:
        kill(child, SIGHUP);
        break;
    case send_continue:
    case continue_in_background:
        kill(child, SIGCONT);
        break;
    case bring_to_foreground:
        // Settings, terminal, then SIGCONT: continued earlier, the job could touch the terminal
        // from the background and be stopped again.
        tcsetattr(STDIN_FILENO, TCSANOW, &shell_settings);
        tcsetpgrp(STDIN_FILENO, child);
        kill(child, SIGCONT);
        break;
    case take_the_terminal:
        tcsetpgrp(STDIN_FILENO, getpgrp());
        break;
    default:
        break;
    }
}

bool same_settings(const termios& a, const termios& b)
{
    // Compared field by field, since a memcmp of the whole struct would take in padding; the
    // speeds are left out.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

} // namespace

std::vector<int> stops_seen(const watch_result& result, const std::vector<int>& expected)
{
    std::vector<int> seen(result.stop_signals, result.stop_signals + std::min(result.stops, 4));
    // Goes by position: with SIGTSTP expected, a seen SIGSTOP becomes SIGTSTP. The length is kept,
    // so a missing or extra stop still shows.
    for (std::size_t i = 0; i < seen.size() && i < expected.size(); ++i)
        if (tools_run_under_emulator() && seen[i] == SIGSTOP)
            seen[i] = expected[i];
    return seen;
}

[[noreturn]] void watch_tool(const std::string& tool, const fs::path& folder, job_plan plan,
                             int go_fd, int word_fd, int event_fd, int result_fd)
{
    char go;
    while (read(go_fd, &go, 1) < 0 && errno == EINTR) {}
    watch_result result{};
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    shell_settings = before;
    // The watcher reads and sets the terminal from the background.
    signal(SIGTTOU, SIG_IGN);
    const pid_t child = fork();
    if (child == 0) {
        // Like a shell's job: a process group of its own, in the foreground
        // unless started in the background.
        setpgid(0, 0);
        if (!plan.background)
            tcsetpgrp(STDIN_FILENO, getpid());
        // Reset after tcsetpgrp, which could otherwise stop the child while it is still in the
        // background. Left ignored, the signal would stay so in the tool, across exec.
        signal(SIGTTOU, SIG_DFL);
        if (plan.hangup_ignored)
            signal(SIGHUP, SIG_IGN);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::vector<std::string> words = tool_command(tool);
        const std::vector<char*> argv = exec_arguments(words);
        if (chdir(folder.c_str()) == 0)
            execvp(argv[0], argv.data());
        _exit(127);
    }
    // Set in parent and child alike, so that the group exists whichever runs first.
    setpgid(child, child);
    if (plan.line_editor && plan.background) {
        termios editing = before;
        editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &editing);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t changed = wait4(child, &status, WUNTRACED | WNOHANG, &usage);
        if (changed < 0 && errno != EINTR)
            _exit(1);
        if (changed == child) {
            if (!WIFSTOPPED(status))
                break;
            // Suspended: the terminal must be the shell's again, and the
            // shell takes it back.
            termios stopped{};
            tcgetattr(STDIN_FILENO, &stopped);
            // Six stops give a count of 6, with the first four signals kept.
            if (result.stops < 4)
                result.stop_signals[result.stops] = WSTOPSIG(status);
            result.stops += 1;
            result.restored_while_stopped = same_settings(before, stopped);
            tcsetpgrp(STDIN_FILENO, getpgrp());
            if (plan.fg_when_stopped)
                act_on(bring_to_foreground, child);
            else if (write(event_fd, "S", 1) != 1)
                _exit(1);
        }
        pollfd words{word_fd, POLLIN, 0};
        char word;
        if (poll(&words, 1, 10) > 0 && read(word_fd, &word, 1) == 1)
            act_on(word, child);
    }
    // Back in the foreground, as a shell after its job.
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // An end by SIGTERM (15) gives 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.cpu_microseconds = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L
        + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;

    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    result.settings_restored = same_settings(before, after);
    result.after = after;

    // Without ICANON and with VMIN and VTIME at 0, the read returns at once even if nothing is
    // pending. `after` is stored first, so the report shows the tool's settings and not these.
    // TCSANOW keeps the pending input, which TCSAFLUSH would drop.
    termios peek = after;
    peek.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    peek.c_cc[VMIN] = 0;
    peek.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &peek);
    const ssize_t n = read(STDIN_FILENO, result.unread, sizeof result.unread);
    result.unread_length = n > 0 ? static_cast<int>(n) : 0;

    const ssize_t written = write(result_fd, &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
}
