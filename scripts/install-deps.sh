#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config libgtest-dev
  qt6-base-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgstrtspserver-1.0-dev
  libgdk-pixbuf-2.0-dev libcurl4-openssl-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev
  liburing-dev libpulse-dev
  # run time and tests
  ffmpeg
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-x gstreamer1.0-alsa
  gstreamer1.0-pulseaudio gstreamer1.0-tools
  pulseaudio pulseaudio-utils
  xvfb openbox xauth xdotool x11-utils
  python3-pyftpdlib openssl
  fuse3 python3-fusepy
  chromium
  imagemagick
  procps
)

missing=()
# The player assets need node and npm; a machine that already has them keeps its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
