# Sourced by the relay benchmarks' run scripts: installs node-media-server, a benchmark peer only,
# from this folder's lock file into <build>/bench-peer, and sets nms_app (its program) and
# nms_command (its command line for the benchmarks, @PUSH@ and @PLAY@ standing for its two ports).
install_peer() {
  local build=$1
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  nms_dir=$build/bench-peer
  mkdir -p "$nms_dir"
  cp "$here/package.json" "$here/package-lock.json" "$here/nms-config.json" "$nms_dir/"
  (cd "$nms_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  nms_app=$nms_dir/node_modules/node-media-server/bin/app.js
  rm -rf "$nms_dir/data"
  nms_command=(node "$nms_app" -c "$nms_dir/nms-config.json" --bind 127.0.0.1 --rtmp-port @PUSH@
               --http-port @PLAY@ --data-path "$nms_dir/data" --no-admin)
}
