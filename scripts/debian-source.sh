# Sourced by the scripts that build libraries from Debian's source packages
# (windows-deps.sh, linux-deps.sh). The caller sets LOG_NAME, SRC (where
# sources are unpacked) and STAMPS (where finished builds are noted).

# Both builds link the same libcurl.
CURL_VERSION=${QUENWOLD_CURL_VERSION:-7.88.1-10+deb12u15}

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

log() { printf '%s: %s\n' "$LOG_NAME" "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

# --- host tools ---------------------------------------------------------------

APT_UPDATED=
apt_update_once() {
    if [ -z "$APT_UPDATED" ]; then
        $SUDO apt-get update -qq
        APT_UPDATED=1
    fi
}

ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing ${missing[*]}"
        apt_update_once
        $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# --- sources ------------------------------------------------------------------

SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$SUITE" ] || die "cannot tell the Debian suite from /etc/os-release"

has_deb_src() {
    grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/ &&
        apt-cache showsrc "$1" 2>/dev/null | grep -q '^Version:'
}

# The URI of the configured binary entry for the suite, so the source entry
# uses the same mirror.
suite_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v suite="$SUITE" '
          BEGIN { RS = ""; FS = "\n" }
          {
            types = ""; uris = ""; suites = "";
            for (i = 1; i <= NF; i++) {
              if ($i ~ /^Types:/) types = $i;
              if ($i ~ /^URIs:/) uris = $i;
              if ($i ~ /^Suites:/) suites = $i;
            }
            if (types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" suite "[ \t]")) {
              sub(/^URIs:[ \t]*/, "", uris); split(uris, u, /[ \t]+/); print u[1]; exit
            }
          }' "$f"
    done | head -n1
    if [ -f /etc/apt/sources.list ]; then
        awk -v suite="$SUITE" '$1 == "deb" && $0 ~ (" " suite " ") { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list
    fi
}

ensure_deb_src() {
    if has_deb_src openssl; then return; fi
    local uri
    uri=$(suite_uri | head -n1)
    uri=${uri:-http://deb.debian.org/debian}
    log "adding deb-src entries for $SUITE ($uri)"
    $SUDO tee /etc/apt/sources.list.d/quenwold-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: $uri
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    APT_UPDATED=
    apt_update_once
    has_deb_src openssl || die "no source packages are reachable for $SUITE even after adding deb-src entries"
}

# fetch <source package> <pinned version>: unpacks into $SRC/<pkg>-<version>
# and prints that folder.
fetch() {
    local pkg=$1 version=$2 dir=$SRC/$1-$2
    if [ -f "$dir/.unpacked" ]; then
        echo "$dir"
        return
    fi
    local available
    available=$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')
    if ! printf ' %s ' "$available" | grep -qF " $version "; then
        die "$pkg $version is not available from the $SUITE sources (available: ${available:-none}); set QUENWOLD_$(echo "$pkg" | tr 'a-z0-9' 'A-Z0-9' | sed 's/GLFW3/GLFW/')_VERSION or update the pin in $0"
    fi
    rm -rf "$dir" "$SRC/dl-$pkg"
    mkdir -p "$SRC/dl-$pkg"
    log "fetching $pkg $version"
    # By version, so that only the stable suite's files are asked for (a plain
    # `apt-get source` may pick a security-suite version whose files are gone).
    (cd "$SRC/dl-$pkg" && apt-get source -qq "$pkg=$version" >&2) ||
        die "apt-get source $pkg=$version failed"
    local unpacked
    unpacked=$(find "$SRC/dl-$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -n "$unpacked" ] || die "apt-get source $pkg=$version left no source folder"
    mv "$unpacked" "$dir"
    rm -rf "$SRC/dl-$pkg"
    touch "$dir/.unpacked"
    echo "$dir"
}

done_stamp() { [ -f "$STAMPS/$1" ]; }
mark_done() { touch "$STAMPS/$1"; }
