#!/bin/sh
# Screenshots for the README, under Xvfb with openbox as window manager: the uninstaller's
# progress window (with message 250 over it, while a stand-in gateway runs) and the desktop menu
# group "Quillgate" as an XDG menu shows it (jgmenu over the LXDE application menu); the accounts
# program framed by the window manager (its icon in each title bar), with its Give time dialog
# opened by Alt+G and its Gateway menu by Alt+A, against a gateway of the installed programs.
#
#   packaging/screenshots.sh [BUILD]     writes docs/uninstall-progress.png, docs/menu-group.png,
#                                        docs/accounts-give-desktop.png, docs/accounts-menu.png
#
# Everything is installed below a temporary root (packaging/install.sh --root); the machine's
# own menus and registry are not touched. Needs: scripts/deps.sh docs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/.." && pwd)
build=$(cd "${1:-$source/build}" && pwd)
docs=$source/docs
mkdir -p "$docs"
work=$(mktemp -d /tmp/qg-shots-XXXXXX)
display=:$((60 + $$ % 30))
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

root=$work/root
"$here/install.sh" --root "$root" "$build"
# The settings program's entry, as the installed group holds it.
cp "$build/packaging/quillgate-qgadmin.desktop" "$root/usr/local/share/applications/"

export DISPLAY=$display HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/home/.config
export XDG_CONFIG_DIRS=$root/etc/xdg:/etc/xdg XDG_DATA_DIRS=$root/usr/local/share:/usr/share XDG_MENU_PREFIX=lxde-
export QUILLGATE_REGISTRY=$root/var/lib/quillgate
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
Xvfb "$display" -screen 0 800x520x24 -nolisten tcp >/dev/null 2>&1 &
pids="$pids $!"
sleep 1
openbox >/dev/null 2>&1 &
pids="$pids $!"
sleep 1
xsetroot -solid '#4a6984' 2>/dev/null || true

# --- The progress window, while the gateway (a stand-in that waits) holds its program ----------
cp /bin/sleep "$root/opt/quillgate/QGSvc"
"$root/opt/quillgate/QGSvc" 120 &
standin=$!
pids="$pids $standin"
"$root/opt/quillgate/UninstQG" >/dev/null 2>&1 &
uninstaller=$!
pids="$pids $uninstaller"
sleep 1.5
xdotool key Return          # Yes to "Are you sure ...?"
sleep 1.5
# The message box aside, so that the progress window behind it shows its status line.
box=$(xdotool search --name '^Uninstall Quillgate$' | tail -1)
xdotool windowmove "$box" 180 330
sleep 0.5
import -window root "$docs/uninstall-progress.png"
xdotool key Escape || true  # Abort: everything stays
wait "$uninstaller" 2>/dev/null || true
sleep 0.5
kill "$uninstaller" "$standin" 2>/dev/null || true

# --- The accounts program --------------------------------------------------------------------------
opt=$root/opt/quillgate
profile='HKCU\Software\Velomar\Quillgate'
"$opt/qgreg" add "$profile\Connection" /v wwwClientPort /t REG_DWORD /d 18080 /f >/dev/null
"$opt/qgreg" add "$profile\Administration" /v serverPort /t REG_DWORD /d 18004 /f >/dev/null
"$opt/qgreg" add "$profile\Service" /v showIcon /t REG_DWORD /d 0 /f >/dev/null
"$opt/qgreg" add "$profile\Log" /v accessFile /t REG_SZ /d "" /f >/dev/null
# The built gateway: the installed one is the uninstaller's stand-in by now.
"$build/bin/QGSvc" >"$work/gateway.log" 2>&1 &
gateway=$!
pids="$pids $gateway"
tries=0
until "$opt/qgctl" status >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 50 ]; then cat "$work/gateway.log" >&2; exit 1; fi
  sleep 0.2
done
"$opt/qgctl" give 192.168.1.12 3h >/dev/null
"$opt/qgctl" give 192.168.1.23 90 >/dev/null
"$opt/qgctl" give 192.168.1.40 45 >/dev/null
"$opt/qgctl" rate 2.5 >/dev/null
"$opt/QGAccounts" >/dev/null 2>&1 &
accounts=$!
pids="$pids $accounts"
sleep 3
window=$(xdotool search --onlyvisible --name '^Quillgate Accounts$' | tail -1)
xdotool windowsize "$window" 700 300 windowactivate --sync "$window"
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 60)) $((Y + 80)) click 1   # the second row: 192.168.1.23
sleep 1
xdotool key alt+g
sleep 2
# The window with the frame the window manager gives it, cut from the screen so that the dialog
# and the menu over it are in the picture.
rootwin=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
framewin=$window
while :; do
  parent=$(xwininfo -tree -id "$framewin" | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -z "$parent" ] || [ "$parent" = "$rootwin" ] && break
  framewin=$parent
done
info=$(xwininfo -id "$framewin")
left=$(echo "$info" | sed -n 's/.*Absolute upper-left X: *//p')
top=$(echo "$info" | sed -n 's/.*Absolute upper-left Y: *//p')
width=$(echo "$info" | sed -n 's/.*Width: *//p')
height=$(echo "$info" | sed -n 's/.*Height: *//p')
frame="${width}x${height}+${left}+${top}"
import -window root -crop "$frame" +repage "$docs/accounts-give-desktop.png"
xdotool key Escape
sleep 0.5
xdotool key alt+a
sleep 1
import -window root -crop "$frame" +repage "$docs/accounts-menu.png"
xdotool key Escape
kill "$accounts" "$gateway" 2>/dev/null || true

# --- The menu group ------------------------------------------------------------------------------
mkdir -p "$XDG_CONFIG_HOME/jgmenu"
cat > "$XDG_CONFIG_HOME/jgmenu/jgmenurc" <<RC
icon_theme = hicolor
icon_size = 24
font = DejaVu Sans 10
menu_width = 220
item_height = 28
RC
/usr/lib/jgmenu/jgmenu-lx > "$work/menu.csv"
xdotool mousemove 40 40
jgmenu --simple --csv-file="$work/menu.csv" --at-pointer >/dev/null 2>&1 &
pids="$pids $!"
sleep 1.5
# Open the group: the pointer onto its row (the fourth, about 31 pixels each).
xdotool mousemove 110 154
sleep 1.5
import -window root "$docs/menu-group.png"
echo "wrote $docs/uninstall-progress.png $docs/menu-group.png $docs/accounts-give-desktop.png $docs/accounts-menu.png"
