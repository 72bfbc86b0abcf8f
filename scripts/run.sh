#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program. Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" build RelWithDebInfo
bin="$here/build/bin"
if [ -x "$bin/castdeck" ]; then
  exec "$bin/castdeck" "$@"
fi
# Until the wizard program lands, the relay server is the program to start.
exec "$bin/fanrelay" "$@"
