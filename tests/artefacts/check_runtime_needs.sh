#!/bin/sh
# The tools' start-up cost stays at the floor only while they load nothing
# but the C library: no C++ runtime, no other shared library. On some
# architectures (arm64, armhf) the C library's own dynamic loader is named
# beside it, as it is for every program there.
# Usage: check_runtime_needs.sh TOOL...
status=0
for tool in "$@"; do
    needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -v '^ld-linux[-a-z0-9_]*\.so\.[0-9]*$' | tr '\n' ' ')
    if [ "$needed" = "libc.so.6 " ]; then
        echo "$tool: needs only libc.so.6"
    else
        echo "$tool: needs $needed"
        status=1
    fi
done
exit $status
