#!/usr/bin/env bash
# Installs what is needed, builds, and starts the wizard program castdeck. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" build RelWithDebInfo
exec "$here/build/bin/castdeck" "$@"
