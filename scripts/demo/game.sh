#!/bin/sh
# The demo's quenwold.exe: a stand-in for the game. It opens nothing; it says
# that it ran and leaves a note of when and where in its release folder.
here=$(cd "$(dirname "$0")" && pwd -P)
version=$(cat "$here/version.txt" 2>/dev/null || echo unknown)
echo "Quenwold $version is running in $(pwd -P). (This demo game ends at once.)"
printf '%s ran Quenwold %s in %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$version" "$(pwd -P)" >> "$here/played.txt"
