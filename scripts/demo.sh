#!/usr/bin/env bash
# The whole loop on this machine: installs what is missing, builds, makes a
# throw-away signing key and test certificate authority, builds a launcher that
# trusts them, packs a demo release with quenwold-publish, serves it on
# 127.0.0.1 over HTTPS, and starts the launcher in a fresh install folder.
#
# Usage: scripts/demo.sh [--fresh]
#
#   With DISPLAY set the launcher window opens; press Play (or Enter) once it
#   says "Up to date". Without DISPLAY it runs under Xvfb: it waits for
#   "Up to date (version ...)", saves a screenshot, presses Enter, and prints
#   where the install folder, the log and the screenshot are.
#
#   The first run packs version 1.0.0 (build 1). Each later run packs the next
#   version (1.1.0 build 2, 1.2.0 build 3, ...), so the launcher downloads the
#   new build into a folder of its own and keeps the previous one. When the
#   launcher's code changed since the last run, the release names the new
#   launcher build and the installed launcher replaces itself first.
#   --fresh forgets the install folder and the releases (not the keys).
#
# Everything lives in build/demo: keys/ (signing key), pki/ (test CA and
# server certificate), build/ (the demo launcher's build tree), releases/,
# install/ (the install root), home/ (QUENWOLD_HOME, holds logs/), out/.
# The port is QUENWOLD_DEMO_PORT (default 47444); it is compiled into the demo
# launcher, so changing it needs --fresh.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

fresh=0
for arg in "$@"; do
  case "$arg" in
    --fresh) fresh=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument: $arg (see --help)" >&2; exit 2 ;;
  esac
done

port=${QUENWOLD_DEMO_PORT:-47444}
demo=$repo/build/demo
jobs=$(nproc)
say() { printf '\ndemo: %s\n' "$*"; }

say "installing what is missing"
scripts/deps.sh build

say "building (preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
publish=$repo/build/default/publish/quenwold-publish

if [ $fresh -eq 1 ]; then rm -rf "$demo/install" "$demo/home" "$demo/releases" "$demo/out"; fi
mkdir -p "$demo/keys" "$demo/releases" "$demo/install" "$demo/home" "$demo/out" "$demo/workdir"

# Throw-away trust: made once and kept, because the installed launcher has them compiled in.
key=$demo/keys/manifest-key.pem
if [ ! -f "$key" ]; then
  say "making a throw-away signing key"
  "$publish" keygen "$key" >/dev/null
fi
pubkey=$("$publish" pubkey "$key")
if [ ! -f "$demo/pki/ca.pem" ]; then
  say "making a throw-away certificate authority and a certificate for 127.0.0.1"
  cmake -DOPENSSL="$(command -v openssl)" -DDIR="$demo/pki" -P tests/fixtures/make_pki.cmake
fi

say "building the demo launcher (trusts that key and CA, asks https://127.0.0.1:$port/client/)"
cmake -S "$repo" -B "$demo/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENWOLD_BUILD_TESTS=OFF -DQUENWOLD_MANIFEST_KEY="$pubkey" -DQUENWOLD_CA_BUNDLE="$demo/pki/ca.pem" \
  -DQUENWOLD_UPDATE_BASE_URL="https://127.0.0.1:$port/client/" >/dev/null
cmake --build "$demo/build" --target launcher -j "$jobs"
built_launcher=$demo/build/launcher/launcher

# The next build: one past the installed one.
current=$(sed -n 's/^  "current": "\([0-9]*\)",$/\1/p' "$demo/install/launcher.json" 2>/dev/null || true)
build=$(( ${current:-0} + 1 ))
version="1.$(( build - 1 )).0"

say "packing version $version (build $build)"
src=$demo/releases/src-$build
rm -rf "$src"
mkdir -p "$src/game/data/maps" "$src/launcher"
cp scripts/demo/game.sh "$src/game/quenwold.exe"
chmod +x "$src/game/quenwold.exe"
echo "$version" > "$src/game/version.txt"
cp scripts/demo/readme.txt "$src/game/readme.txt"
python3 - "$src/game" "$build" <<'EOF'
import hashlib, sys
folder, build = sys.argv[1], sys.argv[2]
# Data that differs per build, big enough for the progress bar to be seen.
seed = hashlib.sha256(f"quenwold demo build {build}".encode()).digest()
with open(f"{folder}/data/world.pak", "wb") as f:
    block = seed
    for _ in range(2 * 1024 * 1024 // 32):
        block = hashlib.sha256(block).digest()
        f.write(block)
for name in ("north", "south"):
    with open(f"{folder}/data/maps/{name}.map", "w") as f:
        f.write(f"map {name}, build {build}\n" * 400)
EOF
sed "s/@VERSION@/$version/g; s/@BUILD@/$build/g" scripts/demo/notes.txt > "$src/notes.txt"
cp "$built_launcher" "$src/launcher/launcher"
release=$demo/releases/$build
rm -rf "$release"
"$publish" pack --key "$key" --version "$version" --build "$build" --serial "$build" \
  --notes "$src/notes.txt" --launcher "$src/launcher/launcher" --game "$src/game" "$release"
"$publish" verify --key "$pubkey" "$release"

# A fresh install folder holds nothing but the launcher.
if [ ! -f "$demo/install/launcher" ]; then cp "$built_launcher" "$demo/install/launcher"; fi

say "serving $release on https://127.0.0.1:$port/client/"
# Every object trickles, so the download can be watched.
printf '{"*": {"trickle": [16384, 0.08]}}\n' > "$demo/out/faults.json"
rm -f "$demo/out/port"
python3 tests/fixtures/update_server.py --root "$release" --cert "$demo/pki/server.pem" \
  --key "$demo/pki/server-key.pem" --port "$port" --port-file "$demo/out/port" \
  --log "$demo/out/requests.log" --faults "$demo/out/faults.json" 2>"$demo/out/server.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -f "$demo/out/port" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$demo/out/server.log" >&2; echo "demo: the server did not start (port $port taken? set QUENWOLD_DEMO_PORT and use --fresh)" >&2; exit 1; }
  sleep 0.1
done
[ -f "$demo/out/port" ] || { echo "demo: the server did not start" >&2; exit 1; }

say "starting the launcher in $demo/install"
python3 scripts/demo/drive.py --launcher "$demo/install/launcher" --home "$demo/home" \
  --workdir "$demo/workdir" --out "$demo/out"
echo "requests:       $demo/out/requests.log"
echo
echo "Run scripts/demo.sh again for the next version (an update), or with --fresh to start over."
