#include "tool_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bytes drain(int fd)
{
    bytes all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

// In the child: points standard output where `output` says.
bool redirect_output(output_to output)
{
    switch (output) {
    case output_to::captured:
        return true;
    case output_to::full: {
        const int full = open("/dev/full", O_WRONLY);
        return full >= 0 && dup2(full, 1) >= 0 && close(full) == 0;
    }
    case output_to::closed:
        return close(1) == 0;
    case output_to::gone_reader: {
        int gone[2];
        return pipe(gone) == 0 && close(gone[0]) == 0 && dup2(gone[1], 1) >= 0
            && close(gone[1]) == 0 && signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    }
    }
    return false;
}

} // namespace

bool readable_within(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool tools_run_under_emulator() { return std::string(TILETOOLS_EMULATOR) != ""; }

std::vector<std::string> tool_command(const std::string& tool)
{
    // TILETOOLS_EMULATOR: the emulator's words, space-separated, where the
    // tools are built for another machine; the tools' own file names tell
    // them from the other programs the tests run, and from the copies that
    // runnable_by_all makes of them.
    const std::string emulator = TILETOOLS_EMULATOR;
    const std::string name = fs::path(tool).filename().string();
    const bool is_tool = name == "tilepatch" || name == "zerofill";
    std::vector<std::string> words;
    if (is_tool && !emulator.empty()) {
        std::size_t start = 0;
        while (start < emulator.size()) {
            const std::size_t end = std::min(emulator.find(' ', start), emulator.size());
            if (end > start)
                words.push_back(emulator.substr(start, end - start));
            start = end + 1;
        }
    }
    words.push_back(tool);
    return words;
}

std::vector<char*> exec_arguments(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

run_result run_tool(const std::vector<std::string>& command, const fs::path& folder,
                    run_options options)
{
    const std::string program = options.unprivileged ? runnable_by_all(command[0]) : command[0];
    std::vector<std::string> words = tool_command(program);
    words.insert(words.end(), command.begin() + 1, command.end());
    std::vector<char*> argv = exec_arguments(words);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail_with_errno("pipe");
    const pid_t child = fork();
    if (child < 0)
        fail_with_errno("fork");
    if (child == 0) {
        const int null_input = open("/dev/null", O_RDONLY);
        if (null_input < 0 || dup2(null_input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0
            || chdir(folder.c_str()) != 0)
            _exit(126);
        // Only the three standard streams go to the tool, whatever the test
        // runner left open: a limit on descriptors then means what it says.
        if (!redirect_output(options.output) || close_range(3, ~0U, 0) != 0)
            _exit(126);
        if (options.remove_folder_first && rmdir(folder.c_str()) != 0)
            _exit(126);
        signal(SIGXFSZ, SIG_DFL);
        for (const auto& [resource, value] :
             {std::pair{RLIMIT_FSIZE, options.file_size_limit},
              std::pair{RLIMIT_NOFILE, options.descriptor_limit}}) {
            const rlimit limit{value, value};
            if (value != RLIM_INFINITY && setrlimit(resource, &limit) != 0)
                _exit(126);
        }
        if (options.umask_value)
            umask(*options.umask_value);
        if (options.time_limit_seconds > 0)
            alarm(options.time_limit_seconds);
        if (options.unprivileged && running_as_root() && !become_unprivileged())
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    run_result result;
    // The tools say a line at most, well within a pipe's buffer, so reading
    // one pipe to its end before the other cannot block the child.
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fail_with_errno("waitpid");
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void run_or_throw(const std::vector<std::string>& command)
{
    const run_result r = run_tool(command, fs::current_path());
    if (r.status != 0) {
        std::string line;
        for (const std::string& word : command)
            line += word + " ";
        throw std::runtime_error(line + "failed with status " + std::to_string(r.status) + ": "
                                 + r.out + r.err);
    }
}
