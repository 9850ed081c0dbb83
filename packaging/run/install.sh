#!/bin/sh
# Per-user installer of the Norvanta Labels Agent desktop program, run by the self-extracting
# archive from its extracted folder:
#
#   sh norvanta-label-agent-desktop-<version>-linux-x86_64.run [--quiet --accept] -- [options]
#
# Options after "--":
#   --passive         ask nothing, and start the program once it is installed (updates)
#   --wait-pid <pid>  first wait for that process (the running program) to end
#   --no-autostart    do not start the program in the tray at sign-in
#   --uninstall       remove the program, its launcher entry and its start at sign-in
#
# The program goes to $XDG_DATA_HOME/norvanta-label-agent-desktop (default ~/.local/share),
# replacing an earlier installation whole: the new copy is staged beside it and renamed into
# place. The launcher entry goes to $XDG_DATA_HOME/applications, the start at sign-in to
# $XDG_CONFIG_HOME/autostart (default ~/.config). An installation over an earlier one keeps the
# start at sign-in as the user left it: an entry the user removed or turned off (Hidden=true)
# is not brought back.
set -eu

APP_ID=it.norvanta.labels.agent
PROGRAM=norvanta-labels-agent
WAIT_LIMIT_SECONDS=120

passive=0
wait_pid=""
autostart=1
uninstall=0
while [ $# -gt 0 ]; do
    case "$1" in
        --passive) passive=1 ;;
        --no-autostart) autostart=0 ;;
        --uninstall) uninstall=1 ;;
        --wait-pid)
            [ $# -ge 2 ] || { echo "--wait-pid needs a process id" >&2; exit 2; }
            wait_pid=$2
            shift
            ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
case "$wait_pid" in
    "" | *[!0-9]*) [ -z "$wait_pid" ] || { echo "invalid process id: $wait_pid" >&2; exit 2; } ;;
esac

if [ -z "${HOME:-}" ] && [ -z "${XDG_DATA_HOME:-}" ]; then
    echo "Neither XDG_DATA_HOME nor HOME is set" >&2
    exit 1
fi
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data_home" in
    /*) ;;
    *) data_home=$HOME/.local/share ;;  # the XDG rule: a relative value is ignored
esac
app_dir=$data_home/norvanta-label-agent-desktop
payload=$(pwd)
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
case "$config_home" in
    /*) ;;
    *) config_home=$HOME/.config ;;
esac
autostart_entry=$config_home/autostart/$APP_ID.desktop

if [ "$uninstall" = 1 ]; then
    rm -rf "$app_dir"
    rm -f "$data_home/applications/$APP_ID.desktop" "$data_home/icons/hicolor/256x256/apps/$APP_ID.png"
    rm -f "$autostart_entry"
    echo "Norvanta Labels Agent is removed."
    exit 0
fi
# Whether this is the first installation: only then is the start at sign-in added.
first_install=1
if [ -e "$app_dir/$PROGRAM" ]; then first_install=0; fi

if [ "$passive" = 0 ]; then
    printf 'Install Norvanta Labels Agent into %s? [y/N] ' "$app_dir"
    read -r answer || answer=""
    case "$answer" in
        y | Y | yes | Yes) ;;
        *) echo "Installation cancelled."; exit 1 ;;
    esac
fi

if [ -n "$wait_pid" ]; then
    echo "Waiting for the running Norvanta Labels Agent to end..."
    waited=0
    while kill -0 "$wait_pid" 2>/dev/null; do
        if [ "$waited" -ge $((WAIT_LIMIT_SECONDS * 5)) ]; then
            echo "The running program (process $wait_pid) did not end; installing anyway."
            break
        fi
        sleep 0.2
        waited=$((waited + 1))
    done
fi

echo "Installing Norvanta Labels Agent into $app_dir..."
mkdir -p "$data_home"
stage=$(mktemp -d "$data_home/.norvanta-label-agent-desktop.new.XXXXXX")
old=""
cleanup() {
    rm -rf "$stage"
    if [ -n "$old" ] && [ -e "$old" ] && [ ! -e "$app_dir" ]; then mv "$old" "$app_dir"; fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

cp -R "$payload/app/." "$stage/"
chmod 755 "$stage"
if [ -e "$app_dir" ] || [ -L "$app_dir" ]; then
    old=$(mktemp -d "$data_home/.norvanta-label-agent-desktop.old.XXXXXX")
    rmdir "$old"
    mv "$app_dir" "$old"
fi
mv "$stage" "$app_dir"
if [ -n "$old" ]; then rm -rf "$old"; fi
old=""

# Launcher entry and icon for the desktop's application menu.
icon_dir=$data_home/icons/hicolor/256x256/apps
mkdir -p "$data_home/applications" "$icon_dir"
if [ -f "$payload/$APP_ID.png" ]; then cp "$payload/$APP_ID.png" "$icon_dir/$APP_ID.png"; fi
# The program's path as one quoted argument of an Exec value, as desktop entries spell it: inside
# the quotes \ " ` $ take a backslash; then, since Exec is a string value, every backslash is
# doubled and a tab, carriage return or line break becomes \t, \r, \n; and a % that is not a
# field code is written %% (a path with "100%u" would otherwise be handed a file list).
exec_path=$(printf '%s' "$app_dir/$PROGRAM" |
    sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g' |
    awk 'NR > 1 { printf "\\n" } { printf "%s", $0 }')
exec_command="\"$exec_path\""
# GLib looks for the program named by the value's first word before it reads %% as %, and drops
# an entry whose program it cannot find; with env as the first word such a path is only an
# argument, which it reads right.
case "$app_dir" in *%*) exec_command="env $exec_command" ;; esac
entry=$data_home/applications/$APP_ID.desktop
cat >"$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.0
Name=Norvanta Labels Agent
Comment=Norvanta Labels Agent desktop shell
Exec=$exec_command
Icon=$APP_ID
Terminal=false
Categories=Utility;
StartupNotify=true
StartupWMClass=$APP_ID
ENTRY
mv "$entry.tmp" "$entry"
# Start at sign-in, in the tray. The desktop's own startup settings turn it off (they remove the
# entry or mark it Hidden), and a later installation leaves that choice alone.
if [ "$autostart" = 1 ] && [ "$first_install" = 1 ]; then
    mkdir -p "$config_home/autostart"
    cat >"$autostart_entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.0
Name=Norvanta Labels Agent
Comment=Keeps label printing from the web working on this computer
Exec=$exec_command --background
Icon=$APP_ID
Terminal=false
X-GNOME-Autostart-enabled=true
ENTRY
    mv "$autostart_entry.tmp" "$autostart_entry"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$data_home/applications" >/dev/null 2>&1 || true
fi
echo "Norvanta Labels Agent is installed."

if [ "$passive" = 1 ]; then
    # The updater left this archive in a private folder of its own; nothing else uses it.
    case "${ARCHIVE_DIR:-}" in
        */norvanta-update-??????) rm -rf "$ARCHIVE_DIR" ;;
    esac
    # The updater pointed TMPDIR at that folder for the extraction alone; the program gets the
    # one the program before it had.
    if [ -n "${ARCHIVE_DIR:-}" ] && [ "${TMPDIR:-}" = "$ARCHIVE_DIR" ]; then
        if [ -n "${NORVANTA_SHELL_TMPDIR:-}" ]; then
            TMPDIR=$NORVANTA_SHELL_TMPDIR
            export TMPDIR
        else
            unset TMPDIR
        fi
    fi
    unset NORVANTA_SHELL_TMPDIR
    cd "$app_dir"
    if command -v setsid >/dev/null 2>&1; then
        setsid "$app_dir/$PROGRAM" </dev/null >/dev/null 2>&1 &
    else
        nohup "$app_dir/$PROGRAM" </dev/null >/dev/null 2>&1 &
    fi
fi
