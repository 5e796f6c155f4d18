# Sourced by the scripts that build libraries from Debian's source packages
# (windows-deps.sh, linux-deps.sh). The caller sets LOG_NAME, SRC (where
# sources are unpacked) and STAMPS (where finished builds are noted).

# Both builds link the same libcurl. Pins are upstream versions (see fetch).
CURL_VERSION=${QUENWOLD_CURL_VERSION:-7.88.1}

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

# A pin names an upstream version, with its epoch ("1:1.2.13.dfsg"); fetch
# takes the newest Debian revision of it that the archive still has, since a
# security revision leaves the archive once a newer one supersedes it. A full
# version ("7.88.1-10+deb12u15") pins its upstream part the same way.
upstream_of() {
    case $1 in
    *-*) echo "${1%-*}" ;;
    *) echo "$1" ;;
    esac
}

SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$SUITE" ] || die "cannot tell the Debian suite from /etc/os-release"
# Security revisions are published in the security suite first, and some only there.
SOURCE_SUITES=("$SUITE" "$SUITE-security")
OWN_SOURCES=/etc/apt/sources.list.d/quenwold-deb-src.sources

# The suites that have a deb-src entry outside our own file.
deb_src_suites() {
    apt-get indextargets --format '$(RELEASE) $(SOURCESENTRY)' 'Created-By: Sources' 2>/dev/null |
        awk -v own="$OWN_SOURCES" 'index($2, own ":") != 1 { print $1 }' | sort -u
}

# The URI of the configured binary entry for a suite, so that the source entry
# uses the same mirror.
suite_uri() {
    local suite=$1 f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v suite="$suite" '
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
        awk -v suite="$suite" '$1 == "deb" && $0 ~ (" " suite " ") { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list
    fi
}

# deb-src entries for the stable and the security suite, in a file of our own
# for those the machine has none for, and their lists.
ensure_deb_src() {
    local have suite uri missing=() entries="" f stale=
    have=$(deb_src_suites)
    for suite in "${SOURCE_SUITES[@]}"; do
        grep -qxF "$suite" <<<"$have" || missing+=("$suite")
    done
    for suite in "${missing[@]}"; do
        uri=$(suite_uri "$suite" | head -n1)
        case $suite in
        *-security) uri=${uri:-http://deb.debian.org/debian-security} ;;
        *) uri=${uri:-http://deb.debian.org/debian} ;;
        esac
        entries+="Types: deb-src
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

"
    done
    if [ ${#missing[@]} -gt 0 ] && [ "$(cat "$OWN_SOURCES" 2>/dev/null)" != "${entries%$'\n\n'}" ]; then
        log "adding deb-src entries for ${missing[*]}"
        printf '%s\n' "${entries%$'\n\n'}" | $SUDO tee "$OWN_SOURCES" >/dev/null
        stale=1
    fi
    # Every source list named by an entry must have been downloaded.
    while read -r f; do
        [ -e "$f" ] || stale=1
    done < <(apt-get indextargets --format '$(FILENAME)' 'Created-By: Sources' 2>/dev/null)
    if [ -n "$stale" ]; then
        APT_UPDATED=
        apt_update_once
    fi
    for suite in "${SOURCE_SUITES[@]}"; do
        deb_src_suites_with_lists | grep -qxF "$suite" ||
            die "no source packages are reachable for $suite even after adding deb-src entries"
    done
}

# The suites whose source lists are here.
deb_src_suites_with_lists() {
    apt-get indextargets --format '$(RELEASE) $(FILENAME)' 'Created-By: Sources' 2>/dev/null |
        while read -r suite f; do [ ! -e "$f" ] || echo "$suite"; done | sort -u
}

# Debian's version order, newest first.
newest_first() {
    local sorted=() v i
    while read -r v; do
        [ -n "$v" ] || continue
        for ((i = 0; i < ${#sorted[@]}; i++)); do
            if dpkg --compare-versions "$v" gt "${sorted[i]}"; then break; fi
        done
        sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
    done
    [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

# The versions of a source package that the apt lists name, newest first.
listed_versions() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | newest_first; }

# The listed revisions of the upstream version, newest first.
revisions_of() { # <source package> <upstream version>
    local v
    listed_versions "$1" | while read -r v; do
        [ "$(upstream_of "$v")" != "$2" ] || echo "$v"
    done
}

# fetch <source package> <pin>: unpacks the newest revision of the pinned
# upstream version that can be fetched into $SRC/<pkg>-<version> and prints
# that folder (fetched_version tells the version from it). A revision
# unpacked before is taken as it is.
fetch() {
    local pkg=$1 upstream dir attempt revisions=() v
    upstream=$(upstream_of "$2")
    for attempt in 1 2; do
        mapfile -t revisions < <(revisions_of "$pkg" "$upstream")
        for v in "${revisions[@]}"; do
            dir=$SRC/$pkg-$v
            if [ -f "$dir/.unpacked" ]; then
                echo "$dir"
                return
            fi
            if fetch_exactly "$pkg" "$v"; then
                echo "$dir"
                return
            fi
            log "$pkg $v is listed but cannot be fetched; trying an older revision of $upstream"
        done
        # The lists may be older than the archive: a superseded revision is
        # gone from it, its successor not yet known here.
        if [ "$attempt" -eq 2 ] || [ -n "$APT_UPDATED" ]; then break; fi
        apt_update_once
    done
    die "no revision of $pkg $upstream can be fetched from the ${SOURCE_SUITES[*]} sources" \
        "(listed: $(listed_versions "$pkg" | tr '\n' ' ')); set QUENWOLD_$(echo "$pkg" | tr 'a-z0-9' 'A-Z0-9' | sed 's/GLFW3/GLFW/')_VERSION or update the pin in $0"
}

# Unpacks exactly this version into $SRC/<pkg>-<version>; fails, leaving
# nothing behind, when the archive does not have its files.
fetch_exactly() { # <source package> <version>
    local pkg=$1 version=$2 dir=$SRC/$1-$2 unpacked
    rm -rf "$dir" "$SRC/dl-$pkg"
    mkdir -p "$SRC/dl-$pkg"
    log "fetching $pkg $version"
    # By version, so that apt asks for this revision's files and no other.
    if ! (cd "$SRC/dl-$pkg" && apt-get source -qq "$pkg=$version" >&2); then
        rm -rf "$SRC/dl-$pkg"
        return 1
    fi
    unpacked=$(find "$SRC/dl-$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -n "$unpacked" ] || die "apt-get source $pkg=$version left no source folder"
    mv "$unpacked" "$dir"
    rm -rf "$SRC/dl-$pkg"
    echo "$version" >"$dir/.unpacked"
}

# The Debian version of a folder that fetch printed.
fetched_version() { # <source package> <folder>
    local base=${2##*/}
    echo "${base#"$1"-}"
}

# A stamp names what was built (by its pins); it holds the revisions used.
done_stamp() { [ -f "$STAMPS/$1" ]; }
mark_done() { # <stamp> <line saying what was built from>...
    printf '%s\n' "${@:2}" >"$STAMPS/$1"
}
