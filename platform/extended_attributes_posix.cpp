#include "extended_attributes_posix.h"
#include "file_io_posix.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/types.h>

// Linux's calls, unless a generic POSIX build turns them off; macOS's own.
#if (defined(__linux__) && !defined(TILETOOLS_GENERIC_POSIX)) || defined(__APPLE__)
#include <sys/xattr.h>
#endif

namespace {

// The largest list and value Linux allows (XATTR_LIST_MAX, XATTR_SIZE_MAX).
// Static: the tools allocate nothing, and these are too big for the stack.
constexpr std::size_t list_capacity = 65536;
constexpr std::size_t value_capacity = 65536;
char from_names[list_capacity];
char to_names[list_capacity];
unsigned char value[value_capacity];

#if defined(__linux__) && !defined(TILETOOLS_GENERIC_POSIX)
constexpr bool have_attributes = true;
constexpr int no_such_attribute = ENODATA;

ssize_t list_names(int fd, char* list, std::size_t size) { return flistxattr(fd, list, size); }
ssize_t get_value(int fd, const char* name, void* data, std::size_t size)
{
    return fgetxattr(fd, name, data, size);
}
int set_value(int fd, const char* name, const void* data, std::size_t size)
{
    return fsetxattr(fd, name, data, size, 0);
}
int remove_name(int fd, const char* name) { return fremovexattr(fd, name); }
#elif defined(__APPLE__)
constexpr bool have_attributes = true;
constexpr int no_such_attribute = ENOATTR;

ssize_t list_names(int fd, char* list, std::size_t size) { return flistxattr(fd, list, size, 0); }
ssize_t get_value(int fd, const char* name, void* data, std::size_t size)
{
    return fgetxattr(fd, name, data, size, 0, 0);
}
int set_value(int fd, const char* name, const void* data, std::size_t size)
{
    return fsetxattr(fd, name, data, size, 0, 0);
}
int remove_name(int fd, const char* name) { return fremovexattr(fd, name, 0); }
#else
// No extended attributes known here: every file has none.
constexpr bool have_attributes = false;
constexpr int no_such_attribute = ENOENT;

ssize_t list_names(int, char*, std::size_t) { return 0; }
ssize_t get_value(int, const char*, void*, std::size_t)
{
    errno = no_such_attribute;
    return -1;
}
int set_value(int, const char*, const void*, std::size_t)
{
    errno = ENOSYS;
    return -1;
}
int remove_name(int, const char*) { return 0; }
#endif

// Whether `error`, from reading or setting an attribute, says that it
// cannot be copied rather than that the file system failed: not
// permitted (security.* for anyone but root), not supported there, too
// large, no room for it, a name that file system takes no value for, or a
// name gone since it was listed.
bool refused(int error)
{
    return error == EPERM || error == EACCES || not_supported(error) || error == ERANGE
        || error == E2BIG || error == ENOSPC || error == EDQUOT || error == EINVAL
        || error == no_such_attribute;
}

attributes_copy result_of_failure(int error)
{
    return refused(error) ? attributes_copy::not_kept : attributes_copy::failed;
}

// Each name in a list ends with a NUL.
const char* next_name(const char* name) { return name + std::strlen(name) + 1; }

// Removes from `to` each of the `size` bytes of names at `names` that
// `from` lacks.
attributes_copy remove_names_not_in(int from, int to, const char* names, std::size_t size)
{
    for (const char* name = names; name < names + size; name = next_name(name)) {
        if (get_value(from, name, nullptr, 0) >= 0)
            continue;
        if (errno != no_such_attribute)
            return result_of_failure(errno);
        if (remove_name(to, name) != 0 && errno != no_such_attribute)
            return result_of_failure(errno);
    }
    return attributes_copy::copied;
}

// Sets on `to` each of `from`'s names with its value.
attributes_copy set_names_of(int from, int to, const attribute_names& names)
{
    for (const char* name = names.list; name < names.list + names.size; name = next_name(name)) {
        const ssize_t length = get_value(from, name, value, sizeof value);
        if (length < 0 || set_value(to, name, value, static_cast<std::size_t>(length)) != 0)
            return result_of_failure(errno);
    }
    return attributes_copy::copied;
}

} // namespace

attributes_copy read_attribute_names(int from, attribute_names& names)
{
    names = attribute_names{};
    if (!have_attributes)
        return attributes_copy::none_here;
    const ssize_t size = list_names(from, from_names, sizeof from_names);
    if (size < 0)
        return not_supported(errno) ? attributes_copy::none_here : result_of_failure(errno);
    names.list = from_names;
    names.size = static_cast<std::size_t>(size);
    return attributes_copy::copied;
}

attributes_copy copy_extended_attributes(int from, const attribute_names& names, int to)
{
    const ssize_t to_size = list_names(to, to_names, sizeof to_names);
    if (to_size < 0) {
        if (not_supported(errno))
            return names.size == 0 ? attributes_copy::none_here : attributes_copy::not_kept;
        return result_of_failure(errno);
    }
    const attributes_copy removed =
        remove_names_not_in(from, to, to_names, static_cast<std::size_t>(to_size));
    return removed == attributes_copy::copied ? set_names_of(from, to, names) : removed;
}
