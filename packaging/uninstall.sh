#!/usr/bin/env bash
# Removes the Vantor Quell Launcher that the per-user installer put here: exactly the files it wrote,
# this uninstaller among them, and those of their folders that are left empty. The data folder, with
# the installed game and the stored identity, is never touched.
# shellcheck disable=SC2154  # home, data_home and files: the installer writes them in below
set -euo pipefail

# What the installer wrote, and where: home, data_home and files.
# @INSTALLED@

# A cache that a desktop tool keeps in a folder is refreshed while the folder holds other files, and
# removed when nothing else is left, so that the folder can go too.
refresh_or_drop() {
  local folder=$1 cache=$2
  shift 2
  [ -d "$folder" ] || return 0
  if [ -z "$(find "$folder" ! -type d ! -name "$cache" -print -quit)" ]; then
    rm -f -- "$folder/$cache"
  elif command -v "$1" > /dev/null; then
    "$@" || true
  fi
}

main() {
  rm -f -- "${files[@]}"
  local apps=$data_home/applications icons=$data_home/icons/hicolor
  refresh_or_drop "$apps" mimeinfo.cache update-desktop-database -q "$apps"
  refresh_or_drop "$icons" icon-theme.cache gtk-update-icon-cache -q -t -f "$icons"
  # The folders of the files that are left empty, up to the home or the folder of the desktop's data,
  # which stay.
  local file dir
  for file in "${files[@]}"; do
    dir=$(dirname "$file")
    while [ "$dir" != "$home" ] && [ "$dir" != "$data_home" ] && rmdir -- "$dir" 2> /dev/null; do
      dir=$(dirname "$dir")
    done
  done
  printf 'Removed %s\n' "${files[@]}"
}

main
