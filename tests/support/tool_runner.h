#pragma once

// Running a built tool (or any program) in a folder, with its output
// captured, under limits and odd set-ups, and reading a pseudo-terminal.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "files.h"
#include "users.h"

// Where the tool's standard output goes.
enum class output_to {
    captured,    // a pipe, read into run_result::out
    full,        // /dev/full: every write fails with ENOSPC
    closed,      // no descriptor 1 at all
    gone_reader, // a pipe whose reader has gone, with SIGPIPE ignored
};

struct run_options {
    // Run as the unprivileged user (when the tests run as root).
    bool unprivileged = false;
    // RLIMIT_FSIZE for the tool, with SIGXFSZ at its default action (which
    // ends the process unless the tool ignores it).
    rlim_t file_size_limit = RLIM_INFINITY;
    // RLIMIT_NOFILE for the tool.
    rlim_t descriptor_limit = RLIM_INFINITY;
    output_to output = output_to::captured;
    // The working folder, which must be empty, is removed once the tool is
    // in it.
    bool remove_folder_first = false;
    // The tool's umask, where it is not the tests' own.
    std::optional<mode_t> umask_value = std::nullopt;
    // SIGALRM ends the tool after this many seconds (0: never), so that a
    // hang fails the test with status 142 rather than hang it.
    unsigned time_limit_seconds = 0;
};

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    bytes out;
    bytes err;
};

// Whether the tools run under an emulator (qemu-user), being built for
// another machine.
bool tools_run_under_emulator();

// The words that run the built tool at `tool`: the tool alone, or, for a
// tool built for another machine, the emulator (qemu-user) and the tool.
std::vector<std::string> tool_command(const std::string& tool);

// The null-ended argument list that execvp takes, pointing into `words`.
std::vector<char*> exec_arguments(std::vector<std::string>& words);

// Runs `command` (a program and its arguments) with its working folder set to
// `folder`, standard input from /dev/null, and standard output and error
// captured.
run_result run_tool(const std::vector<std::string>& command, const fs::path& folder,
                    run_options options = {});
inline run_result run_tool(const std::string& tool, const fs::path& folder,
                           run_options options = {})
{
    return run_tool(std::vector<std::string>{tool}, folder, options);
}

// Whether `fd` becomes readable within `timeout`.
bool readable_within(int fd, std::chrono::milliseconds timeout);

// Runs `command`, throwing with what it said when it fails.
void run_or_throw(const std::vector<std::string>& command);
