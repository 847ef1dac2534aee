#!/usr/bin/env bash
# The install layout and the Debian package. `cmake --install` into a DESTDIR puts exactly the files
# of layout.txt under the prefix, for any prefix; the desktop entry and the AppStream metadata pass
# their validators and name the window's identifier; each PNG is the size its folder names; lintian
# finds no error in the .deb of build/package/, whose files are the layout under /usr and Debian's
# copyright and changelog.
#
#   check_packages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for tool in desktop-file-validate appstreamcli lintian dpkg-deb; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
id=$(sed -n 's/^ *"identifier": "\(.*\)",$/\1/p' "$src/config/app.json")
mapfile -t layout < "$src/tests/package/layout.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files_under() { (cd "$1" && find . ! -type d -printf '%P\n' | sort); }

for prefix in /usr /opt/vantor-quell; do
  DESTDIR=$work/$prefix cmake --install "$build" --prefix "$prefix" > /dev/null
  diff <(printf "${prefix#/}/%s\n" "${layout[@]}") <(files_under "$work/$prefix") ||
    fail "cmake --install with the prefix $prefix is not the layout (< wanted, > installed)"
done
share=$work/usr/usr/share

entry=$share/applications/$id.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refuses $id.desktop"
appstreamcli validate --no-net "$share/metainfo/$id.metainfo.xml" ||
  fail "appstreamcli refuses $id.metainfo.xml"
# The window reports the identifier as its WM_CLASS; a dock groups it under the entry by these keys.
for line in "Name=Vantor Quell" "Icon=$id" "StartupWMClass=$id" "Exec=vantor-quell-launcher"; do
  grep -qxF "$line" "$entry" || fail "$id.desktop lacks the line $line"
done
grep -qE '^Categories=(.*;)?Game;' "$entry" || fail "$id.desktop is not in the Game category"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$share/metainfo/$id.metainfo.xml" ||
  fail "the metadata does not launch $id.desktop"
grep -m1 '<release ' "$share/metainfo/$id.metainfo.xml" | grep -qF "version=\"$version\"" ||
  fail "the metadata's newest release is not $version"

# A PNG's width and height are the big-endian words at bytes 16 and 20, after its signature.
for png in "$share"/icons/hicolor/*/apps/*.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' ')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
  [ "${w}x${h}" = "$size" ] || fail "$png is ${w}x${h}, not $size"
done

deb=$build/package/vantor-quell-launcher_${version}_amd64.deb
if [ ! -f "$deb" ]; then
  fail "$deb is missing (scripts/package makes it)"
else
  echo "lintian $(basename "$deb"):"
  lintian "$deb" 2>&1 | grep -v 'running with root privileges' | sed 's/^/  /' | tee "$work/lintian"
  ! grep -q '^  E:' "$work/lintian" || fail "lintian finds errors in the Debian package"
  dpkg-deb -x "$deb" "$work/deb"
  diff <(printf 'usr/%s\n' "${layout[@]}" share/doc/vantor-quell-launcher/{changelog.gz,copyright} | sort) \
    <(files_under "$work/deb") || fail "the Debian package's files are not the layout under /usr (< wanted, > packed)"
  [ "$(dpkg-deb -f "$deb" Section)" != games ] || fail "the section games is for programs in /usr/games"
fi

[ "$failed" -eq 0 ] && echo "packages: ok"
exit "$failed"
