/*
 * A stand-in for the macOS SDK's <sys/xattr.h>, which the cross compiler's
 * trimmed macOS headers (zig 0.11's) lack. It declares the calls the tools
 * use exactly as the SDK does, as Apple's getxattr(2), setxattr(2),
 * listxattr(2) and removexattr(2) pages give them, and nothing else. Only
 * the macOS cross build puts this folder on the include path; a build with
 * Apple's SDK never sees it.
 */
#ifndef TILETOOLS_MACOS_SYS_XATTR_H
#define TILETOOLS_MACOS_SYS_XATTR_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XATTR_NOFOLLOW 0x0001
#define XATTR_CREATE 0x0002
#define XATTR_REPLACE 0x0004
#define XATTR_NOSECURITY 0x0008
#define XATTR_NODEFAULT 0x0010
#define XATTR_SHOWCOMPRESSION 0x0020

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, u_int32_t position,
                 int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int setxattr(const char* path, const char* name, const void* value, size_t size,
             u_int32_t position, int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
ssize_t listxattr(const char* path, char* namebuff, size_t size, int options);
ssize_t flistxattr(int fd, char* namebuff, size_t size, int options);
int removexattr(const char* path, const char* name, int options);
int fremovexattr(int fd, const char* name, int options);

#ifdef __cplusplus
}
#endif

#endif
