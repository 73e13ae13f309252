#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and non-interactive; safe to run on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # JUCE 7 from Debian and what its modules link
  juce-modules-source libasound2-dev libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev libxrender-dev
  libgl-dev libgtk-3-dev
  # libraries of the product, and the typeface its interface draws with
  libssl-dev libavahi-client-dev libpulse-dev libqrcodegencpp-dev libdbus-1-dev fonts-dejavu-core
  # tests and benchmarks (a small CJK font for the interface's names in other scripts)
  fonts-droid-fallback libgtest-dev libgmock-dev libbenchmark-dev libsoxr-dev libsamplerate0-dev
  openssl gnutls-bin avahi-daemon avahi-utils dbus iproute2 util-linux
  pulseaudio pulseaudio-utils xvfb xauth zbar-tools python3 procps
  # the standalone program's desktop services: autostart entry checks, a tray host, a notification service
  desktop-file-utils libglib2.0-bin trayer dunst
  # pointing at and clicking the program's tray icon and menu in its tests
  xdotool
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
