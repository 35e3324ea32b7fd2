#!/bin/sh
# Makes the wine prefix $WINEPREFIX ready and leaves a persistent wine server
# running for it, so that the suites' many short runs always meet one server
# that stays, never one that is starting or going away. The server and the
# prefix's services must not hold the caller's output open: only this
# script's own messages go there.
set -u
exec 3>&2 </dev/null >/dev/null 2>&1
say() { echo "$*" >&3; }
# wineserver names its socket after the prefix folder: before wineboot has
# made that folder, -p cannot start a server at all.
mkdir -p "$WINEPREFIX" || { say "cannot make $WINEPREFIX"; exit 1; }
wineserver -k 3>&-
wineserver -p 3>&- || { say "no persistent wine server could be started for $WINEPREFIX"; exit 1; }
wineboot -i 3>&- || { say "wineboot -i failed in $WINEPREFIX"; exit 1; }
