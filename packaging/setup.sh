#!/usr/bin/env bash
# The per-user installer's own step, run by the makeself archive inside its unpacked payload with the
# archive's arguments. It installs the layout in root/ for the user who runs it, without root: bin/
# into ~/.local/bin, share/ into $XDG_DATA_HOME (~/.local/share), and an uninstaller beside the
# program.
#
#   setup.sh        installs and says what it put where
#   setup.sh /S     installs silently, as the launcher's own update starts it, and then starts the
#                   newly installed launcher once the one it replaced has ended
#
# A running launcher is replaced safely: every new file is written beside its old one first, and only
# then renamed over it. A launcher that still runs keeps its program, now deleted, until it ends.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

program=vantor-quell-launcher
case "$#:${1:-}" in
  0:) silent=no ;;
  1:/S) silent=yes ;;
  *) echo "usage: $0 [/S]" >&2; exit 2 ;;
esac

: "${HOME:?setup: HOME is not set, so there is no home to install into}"
bin_dir=$HOME/.local/bin
data_home=$HOME/.local/share
# A relative XDG_DATA_HOME is no setting at all, as the base directory rules say.
[[ ${XDG_DATA_HOME:-} == /* ]] && data_home=$XDG_DATA_HOME

# Where a file of the payload goes.
target_of() {
  case $1 in
    bin/*) echo "$bin_dir/${1#bin/}" ;;
    share/*) echo "$data_home/${1#share/}" ;;
    *) echo "setup: the payload holds $1 outside bin/ and share/" >&2; exit 1 ;;
  esac
}

# The program as one argument of a desktop entry's Exec key: quoted, with the characters that stay
# special inside quotes escaped, and each escape doubled for the key's own unescaping.
exec_argument() {
  local path=${1//\\/\\\\\\\\}
  path=${path//\"/\\\\\"}
  path=${path//\`/\\\\\`}
  path=${path//\$/\\\\\$}
  printf '"%s"' "${path//%/%%}"
}

# The desktop entry names the installed program by its path, since ~/.local/bin need not be on the
# PATH of the desktop session.
write_desktop_entry() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == Exec=* ]] && line="Exec=$(exec_argument "$bin_dir/$program")"
    printf '%s\n' "$line"
  done < "$1"
}

# The uninstaller is its template with the folders and files of this install written into it.
write_uninstaller() {
  local line file
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "# @INSTALLED@" ]; then
      printf 'home=%q\ndata_home=%q\nfiles=(\n' "$HOME" "$data_home"
      for file in "$@"; do printf '  %q\n' "$file"; done
      printf ')\n'
    else
      printf '%s\n' "$line"
    fi
  done < uninstall.sh
}

# Processes that still run the program a rename replaced: their program reads "... (deleted)". Other
# users' processes cannot be read and do not count. Processes are known by their program, never by
# their name, which a script that starts a program can change.
runs_replaced() {
  { readlink /proc/[0-9]*/exe 2>/dev/null || true; } | grep -Fxq -- "$1 (deleted)"
}

temp_of() { echo "$(dirname "$1")/.$(basename "$1").new-$$"; }

# New files beside the old ones, under hidden names; what is left of them when the install stops
# half-way is removed.
temps=()
finals=()
trap 'rm -f -- "${temps[@]}"' EXIT
mapfile -t payload < <(cd root && find . -type f -printf '%P\n' | sort)
for file in "${payload[@]}"; do
  target=$(target_of "$file")
  temps+=("$(temp_of "$target")")
  finals+=("$target")
  mkdir -p "$(dirname "$target")"
  case $file in
    bin/*) install -m 0755 "root/$file" "${temps[-1]}" ;;
    *.desktop) write_desktop_entry "root/$file" > "${temps[-1]}" && chmod 0644 "${temps[-1]}" ;;
    *) install -m 0644 "root/$file" "${temps[-1]}" ;;
  esac
done
uninstaller=$bin_dir/$program-uninstall
temps+=("$(temp_of "$uninstaller")")
finals+=("$uninstaller")
write_uninstaller "${finals[@]}" > "${temps[-1]}"
chmod 0755 "${temps[-1]}"
sync -- "${temps[@]}"

# Then each is renamed over its old one, the desktop entry last, so that the menu never shows an entry
# whose program is not there yet.
for i in "${!finals[@]}"; do
  if [[ ${finals[i]} != *.desktop ]]; then mv -f -- "${temps[i]}" "${finals[i]}"; fi
done
for i in "${!finals[@]}"; do
  if [[ ${finals[i]} == *.desktop ]]; then mv -f -- "${temps[i]}" "${finals[i]}"; fi
done

# Desktops read their menus and icons through caches; each is refreshed where its tool exists.
if command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$data_home/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache -q -t -f "$data_home/icons/hicolor" || true
fi

if [ "$silent" = no ]; then
  echo "Installed the Vantor Quell Launcher for $(id -un):"
  printf '  %s\n' "${finals[@]}"
  echo "Start it from the desktop's menu (Vantor Quell) or as $bin_dir/$program."
  echo "To remove it, run $uninstaller; the game and its data stay."
  if runs_replaced "$bin_dir/$program"; then
    echo "A launcher that is open goes on with the version it started with until it is closed."
  fi
  exit 0
fi

# The launcher that started a silent install asks to end as soon as the installer runs, and has
# mostly ended by now; the new one starts once no process runs the replaced program, in a session of
# its own, so that it outlives this installer. One that still runs after a minute is a launcher the
# player keeps open, and no second one is started beside it. Without a display no window can open.
for ((wait = 0; wait < 600; wait++)); do
  runs_replaced "$bin_dir/$program" || break
  sleep 0.1
done
if ! runs_replaced "$bin_dir/$program" && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cd "$HOME"
  setsid -f "$bin_dir/$program" < /dev/null
fi
