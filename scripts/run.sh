#!/usr/bin/env bash
# Installs what is needed, builds what the program loads (the program, the relay and the plug-ins;
# no tests, no benchmarks) and starts the wizard program castdeck. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTDECK_TESTS=OFF -DCASTDECK_BENCH=OFF >/dev/null
cmake --build "$here/build" -j"$(nproc)"
exec "$here/build/bin/castdeck" "$@"
