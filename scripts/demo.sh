#!/usr/bin/env bash
# Builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec build/default/launcher/launcher
