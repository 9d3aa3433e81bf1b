#!/usr/bin/env bash
# Installs the Debian packages Quillgate needs to build, test (or benchmark) that are not yet
# installed. Safe to run again: with nothing missing it changes nothing.
#   scripts/deps.sh          build and test packages (everything `make test` starts)
#   scripts/deps.sh bench    also the benchmark peers and tools
#   scripts/deps.sh docs     also what packaging/screenshots.sh and the icon renders need
#   scripts/deps.sh --list [bench|docs]   prints the set's packages, one a line, and installs
#                                         nothing (the tests check their programs against it)
set -euo pipefail

list=0
if [[ "${1:-}" == "--list" ]]; then
  list=1
  shift
fi

packages=(
  build-essential cmake pkg-config clang-format
  libsqlite3-dev libsodium-dev libsystemd-dev
  qt6-base-dev qt6-svg-dev
  xvfb trayer xdotool imagemagick fonts-dejavu-core weston qt6-wayland
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib python3-requests
  curl openssl nginx-light tinyproxy squid chromium git fcgiwrap lftp wget
  goaccess python3-prometheus-client logrotate
  iproute2 procps
  clang libclang-rt-14-dev
  dpkg-dev fakeroot lintian desktop-file-utils adduser x11-utils
  network-manager dbus-daemon dbus-bin polkitd systemd strace
)
if [[ "${1:-}" == "bench" ]]; then
  packages+=(wrk gnuplot-nox linux-perf haproxy)
fi
if [[ "${1:-}" == "docs" ]]; then
  packages+=(openbox jgmenu lxmenu-data x11-xserver-utils librsvg2-bin)
fi

if [[ $list -eq 1 ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# NetworkManager is a test partner only: the tests run their own inside a network namespace.
# The machine's own service must not start when the package arrives (it would take over the
# machine's interfaces), so it is masked first and stays masked.
if [[ " ${missing[*]} " == *" network-manager "* ]] && [[ -d /run/systemd/system ]]; then
  $SUDO systemctl mask --quiet NetworkManager.service NetworkManager-wait-online.service \
    NetworkManager-dispatcher.service || true
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The packaged services are test partners only: the tests start their own instances.
for s in nginx tinyproxy squid haproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$s" 2>/dev/null; then
    $SUDO systemctl stop "$s" || true
  fi
done
