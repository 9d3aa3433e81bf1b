#!/bin/sh
# Installs a built Quillgate on a machine without the Debian package: the files (cmake --install),
# the group and system user quillgate, the registry folder with the machine key, Setup\Directory and the uninstall entry, the systemd
# unit (enabled, and started where systemd runs) and the desktop menu group "Quillgate" (desktops
# watch the menu folders and show it at once).
#
#   packaging/install.sh [--root DIR] [BUILD]     (BUILD defaults to ./build)
#
# --root DIR installs below DIR instead of / (for tests and staging): no group or user is made
# (the caller's own group is used), no service is enabled and the registry values name the folder below DIR.
# UninstQG, from the desktop menu or the installation folder, removes the programs again.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --root=*) root=${1#--root=}; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
build=${build:-$here/../build}
conf="$build/packaging/install.conf"
if [ ! -f "$conf" ]; then
  echo "install.sh: $conf not found: build Quillgate first (make build)" >&2
  exit 1
fi
. "$conf"
. "$here/setup-common.sh"

if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run as root (sudo), or give --root DIR" >&2
  exit 1
fi

if [ -n "$root" ]; then
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  DESTDIR=$root cmake --install "$build" --strip >/dev/null
  dir=$root$QG_INSTALL_DIR
  quillgate_make_registry "$root$QG_REGISTRY_DIR" "$(id -gn)"
  quillgate_write_registry "$dir/qgreg" "$root$QG_REGISTRY_DIR" "$dir" "$QG_VERSION" "$dir/UninstQG"
  exit 0
fi

cmake --install "$build" --strip >/dev/null
quillgate_make_group
quillgate_make_user
quillgate_make_registry "$QG_REGISTRY_DIR"
quillgate_write_registry "$QG_INSTALL_DIR/qgreg" "$QG_REGISTRY_DIR" "$QG_INSTALL_DIR" "$QG_VERSION" "$QG_INSTALL_DIR/UninstQG"

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now quillgate.service
  echo "Quillgate is installed in $QG_INSTALL_DIR and runs as the service quillgate."
else
  # No running systemd (a container, a chroot): enable it for the next boot.
  systemctl --root=/ enable quillgate.service >/dev/null 2>&1 || true
  echo "Quillgate is installed in $QG_INSTALL_DIR; systemd is not running, so start it with: $QG_INSTALL_DIR/QGSvc"
fi
