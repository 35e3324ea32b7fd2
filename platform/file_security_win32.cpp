/*
 * Carries a file's owner, group and DACL over to the file that replaces it, in steps around that
 * file's creation. read_security fills `old` and builds `creation` from it, creation_attributes
 * hands that to whatever creates the new file, and copy_owner afterwards compares the new file
 * with `old`. The caller's one file_security links the steps, so it must stay in place and
 * unchanged between them.
 */
#include "file_security_win32.h"

namespace {

constexpr SECURITY_INFORMATION owner_and_group =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

// The file system has no security to read (FAT) or set.
bool not_supported(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// Reading the descriptor is refused, rather than failed: it cannot be
// set on a new file, but the old file can still be rewritten.
bool refused(DWORD error)
{
    // A descriptor too large for the fixed buffer counts too: it exists, but cannot be held whole.
    return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD
        || error == ERROR_INSUFFICIENT_BUFFER;
}

// A descriptor may name no owner or group, which gives a null SID: two nulls match, one does not,
// and EqualSid gets only real ones.
bool same_sid(PSID a, PSID b)
{
    return (a == nullptr && b == nullptr) || (a && b && EqualSid(a, b));
}

} // namespace

security_read read_security(const wchar_t* file, file_security& security)
{
    DWORD needed = 0;
    if (!GetFileSecurityW(file, owner_and_group | DACL_SECURITY_INFORMATION, security.old,
                          sizeof security.old, &needed)) {
        const DWORD error = GetLastError();
        if (not_supported(error))
            return security_read::none_here;
        return refused(error) ? security_read::unreadable : security_read::failed;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // `creation` takes no copy of the DACL but points into `old`, which must therefore last until
    // the new file is created.
    const bool built = GetSecurityDescriptorDacl(security.old, &present, &dacl, &defaulted)
        && GetSecurityDescriptorControl(security.old, &control, &revision)
        && InitializeSecurityDescriptor(&security.creation, SECURITY_DESCRIPTOR_REVISION)
        && SetSecurityDescriptorDacl(&security.creation, present, dacl, FALSE)
        // A protected DACL takes nothing from the directory; an unprotected one
        // takes its inheritable entries, as the old file did.
        && SetSecurityDescriptorControl(&security.creation, SE_DACL_PROTECTED,
                                        control & SE_DACL_PROTECTED);
    if (!built)
        return security_read::unreadable;
    security.attributes = {sizeof security.attributes, &security.creation, FALSE};
    return security_read::read;
}

SECURITY_ATTRIBUTES* creation_attributes(file_security& security) { return &security.attributes; }

bool copy_owner(const wchar_t* file, file_security& security)
{
    DWORD needed = 0;
    PSID old_owner = nullptr;
    PSID old_group = nullptr;
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    if (!GetFileSecurityW(file, owner_and_group, security.applied, sizeof security.applied,
                          &needed)
        || !GetSecurityDescriptorOwner(security.old, &old_owner, &defaulted)
        || !GetSecurityDescriptorGroup(security.old, &old_group, &defaulted)
        || !GetSecurityDescriptorOwner(security.applied, &owner, &defaulted)
        || !GetSecurityDescriptorGroup(security.applied, &group, &defaulted))
        return false;
    SECURITY_INFORMATION differing = 0;
    if (!same_sid(owner, old_owner))
        differing |= OWNER_SECURITY_INFORMATION;
    if (!same_sid(group, old_group))
        differing |= GROUP_SECURITY_INFORMATION;
    // Only the parts that differ are set: with the same owner but another group, `differing` is
    // GROUP_SECURITY_INFORMATION alone, so no right to change the owner is needed. Where both
    // match, nothing is written.
    return differing == 0 || SetFileSecurityW(file, differing, security.old);
}
