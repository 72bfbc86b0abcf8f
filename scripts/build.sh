#!/usr/bin/env bash
# Configures and builds into the given folder with the given build type.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
type=${2:-RelWithDebInfo}
cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$here/$dir" -j"$(nproc)"
