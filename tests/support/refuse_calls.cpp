// refuse_calls ERRNO CALL... -- PROGRAM ARGS...: runs PROGRAM with a seccomp
// filter that answers each CALL (statx, statmount) with ERRNO (EPERM or
// ENOSYS), as a container runtime's filter does for calls it does not know,
// for x86-64 and i386 programs alike, and lets every other call through.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

struct refusable_call {
    const char* name;
    unsigned x86_64;
    unsigned i386;
};

const refusable_call calls[] = {{"statx", 332, 383}, {"statmount", 457, 457}};

sock_filter statement(unsigned code, std::uint32_t k)
{
    return sock_filter{static_cast<std::uint16_t>(code), 0, 0, k};
}

sock_filter jump_if_equal(std::uint32_t k, unsigned if_true, unsigned if_false)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(if_true),
                       static_cast<std::uint8_t>(if_false), k};
}

int usage()
{
    std::fprintf(stderr, "usage: refuse_calls EPERM|ENOSYS CALL... -- PROGRAM ARGS...\n");
    return 2;
}

// Appends: where the architecture is `arch`, each of `numbers` is refused
// with `error`; any other call of that architecture is allowed.
void refuse_on(std::vector<sock_filter>& program, std::uint32_t arch,
               const std::vector<unsigned>& numbers, int error)
{
    const auto count = static_cast<unsigned>(numbers.size());
    // Not this architecture: past this block (its load, tests and two returns).
    program.push_back(jump_if_equal(arch, 0, count + 3));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (unsigned i = 0; i < count; ++i)
        program.push_back(jump_if_equal(numbers[i], count - i, 0));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(statement(BPF_RET | BPF_K,
                                SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xFFFF)));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const int error = std::strcmp(argv[1], "EPERM") == 0 ? EPERM
        : std::strcmp(argv[1], "ENOSYS") == 0            ? ENOSYS
                                                         : 0;
    std::vector<unsigned> x86_64;
    std::vector<unsigned> i386;
    int at = 2;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        bool known = false;
        for (const refusable_call& call : calls)
            if (std::strcmp(argv[at], call.name) == 0) {
                x86_64.push_back(call.x86_64);
                i386.push_back(call.i386);
                known = true;
            }
        if (!known)
            return usage();
    }
    if (error == 0 || at + 1 >= argc)
        return usage();
    std::vector<sock_filter> program;
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    refuse_on(program, AUDIT_ARCH_X86_64, x86_64, error);
    refuse_on(program, AUDIT_ARCH_I386, i386, error);
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse_calls: seccomp");
        return 2;
    }
    execvp(argv[at + 1], argv + at + 1);
    std::perror(argv[at + 1]);
    return 127;
}
