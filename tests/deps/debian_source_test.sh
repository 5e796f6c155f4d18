#!/usr/bin/env bash
# The fetch step of the dependency scripts against Debian's real archive, on
# zlib (about 1 MiB of source), in a temporary folder:
#   - a pin naming a revision that is gone from the archive takes the newest
#     revision of its upstream version, and that source builds;
#   - when the newest listed revision's files cannot be fetched, the next
#     older revision is taken.
# Prints "PASS name" or "FAIL name: why" per case.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quenwold-debian-source.XXXXXX")
trap 'rm -rf "$work"' EXIT

LOG_NAME=debian-source-test
SRC=$work/src
STAMPS=$work/stamps
. "$ROOT/scripts/debian-source.sh"
ensure_packages dpkg-dev gcc make
ensure_deb_src

failed=0
pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1: $2"
    failed=1
}

upstream=1:1.2.13.dfsg
# What the lists offer, newest first, as apt itself orders versions.
listed=()
while read -r v; do
    [ "${v%-*}" = "$upstream" ] || continue
    i=0
    while [ $i -lt ${#listed[@]} ] && dpkg --compare-versions "${listed[i]}" gt "$v"; do i=$((i + 1)); done
    listed=("${listed[@]:0:i}" "$v" "${listed[@]:i}")
done < <(apt-cache showsrc zlib | sed -n 's/^Version: //p' | sort -u)
echo "listed revisions of zlib $upstream: ${listed[*]:-none}"
if [ ${#listed[@]} -lt 2 ]; then
    # The stable suite's and the security suite's; the deb-src entries of both are the scripts' to add.
    echo "FAIL setup: the source lists name fewer than two revisions of zlib $upstream"
    exit 1
fi

# Every listed revision newer than the one fetched must have been passed over
# with a reason in the log.
passed_over_newer() { # <fetched version> <log>
    local v
    for v in "${listed[@]}"; do
        dpkg --compare-versions "$v" gt "$1" || continue
        grep -qF "zlib $v is listed but cannot be fetched" "$2" || return 1
    done
}

# A pin whose revision the archive has never had or no longer has. (A mirror
# may list revisions whose files it lacks: those are passed over.)
gone=$upstream-0+gone1
case=gone_revision_takes_the_newest_that_can_be_fetched
SRC=$work/src-gone
mkdir -p "$SRC" "$STAMPS"
if (cd "$work" && apt-get source -qq "zlib=$gone" >/dev/null 2>&1); then
    fail $case "apt-get source zlib=$gone should fail"
elif ! dir=$(fetch zlib "$gone" 2>"$work/gone.log"); then
    cat "$work/gone.log"
    fail $case "fetch zlib $gone failed"
elif ! printf '%s\n' "${listed[@]}" | grep -qxF "$(fetched_version zlib "$dir")"; then
    fail $case "fetched $(fetched_version zlib "$dir"), which is not a listed revision of $upstream"
elif ! passed_over_newer "$(fetched_version zlib "$dir")" "$work/gone.log"; then
    cat "$work/gone.log"
    fail $case "fetched $(fetched_version zlib "$dir") without saying why a newer one was passed over"
elif ! (cd "$dir" && ./configure --static >"$work/build.log" 2>&1 && make -j 2 libz.a >>"$work/build.log" 2>&1); then
    tail -n 20 "$work/build.log"
    fail $case "the fetched source does not build"
elif [ ! -s "$dir/libz.a" ]; then
    fail $case "the build left no libz.a"
else
    pass "$case ($(fetched_version zlib "$dir"))"
fi

# The newest revision listed, but its files gone: apt-get source fails for it
# as it does for a superseded security revision (404 from the mirror).
case=unfetchable_newest_takes_an_older_one
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<SHIM
#!/usr/bin/env bash
if [ "\${1:-}" = source ] && [[ " \$* " == *" zlib=${listed[0]} "* ]]; then
    echo "E: Failed to fetch zlib_${listed[0]#*:}.dsc  404  Not Found" >&2
    exit 100
fi
exec /usr/bin/apt-get "\$@"
SHIM
chmod +x "$work/bin/apt-get"
SRC=$work/src-next
mkdir -p "$SRC"
if ! dir=$(PATH=$work/bin:$PATH fetch zlib "$upstream" 2>"$work/next.log"); then
    cat "$work/next.log"
    fail $case "fetch zlib $upstream failed"
elif ! dpkg --compare-versions "$(fetched_version zlib "$dir")" lt "${listed[0]}"; then
    fail $case "fetched $(fetched_version zlib "$dir"), not a revision older than ${listed[0]}"
elif ! passed_over_newer "$(fetched_version zlib "$dir")" "$work/next.log"; then
    cat "$work/next.log"
    fail $case "fetched $(fetched_version zlib "$dir") without saying why a newer one was passed over"
elif [ ! -f "$dir/zlib.h" ]; then
    fail $case "nothing unpacked in $dir"
else
    pass "$case ($(fetched_version zlib "$dir"))"
fi

exit $failed
