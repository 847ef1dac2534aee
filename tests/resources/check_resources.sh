#!/usr/bin/env bash
# Compiles the Windows resources with the MinGW resource compiler, reads the compiled resources back
# as a script and checks what the executable would carry: the icon group 32512 with its three PNG
# images, the version block and the application manifest.
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
# The MinGW C compiler is not needed: the host's preprocessor reads the script just as well.
windres() {
  x86_64-w64-mingw32-windres --preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED \
    -I "$src/windows" -I "$src/icons" "$@"
}
windres -i "$src/windows/vantor-quell-launcher.rc" -O coff -o "$out/resources.o"
windres -i "$out/resources.o" -o "$out/resources.rc"
flat=$(tr -s ' \t' ' ' <"$out/resources.rc")

failed=0
expect() {
  if ! grep -qF -- "$1" <<<"$flat"; then
    echo "missing from the compiled resources: $1"
    failed=1
  fi
}
size() { printf '0x%xL' "$(stat -c %s "$src/icons/$1")"; }

expect "32512 14 /* RT_GROUP_ICON */"
expect "0, 1, 3, /* Has 3 elements. */"
expect "\"\\040\\040\\000\\000\", 1, 32, $(size 32x32.png), 1,"
expect "\"\\200\\200\\000\\000\", 1, 32, $(size 128x128.png), 2,"
expect "\"\\000\\000\\000\\000\", 1, 32, $(size 256x256.png), 3"
expect "LANGUAGE 9, 1"
expect "FILEVERSION 0, 1, 9, 0"
expect "PRODUCTVERSION 0, 1, 9, 0"
expect "FILEFLAGSMASK 0x3f"
expect "FILEOS 0x40004"
expect "FILETYPE 0x1"
expect "BLOCK \"000004b0\""
for v in '"CompanyName", "brellix"' '"FileDescription", "Vantor Quell Launcher"' '"FileVersion", "0.1.9"' \
  '"ProductName", "Vantor Quell Launcher"' '"ProductVersion", "0.1.9"'; do
  expect "VALUE $v"
done
expect "VALUE \"Translation\", 0x0, 1200"
expect "1 24 /* RT_MANIFEST */"
if [ "$(grep -c 'VALUE "' <<<"$flat")" -ne 6 ]; then
  echo "the version block holds other values than the five strings and the translation"
  failed=1
fi

# The images are the bundle's PNG files byte for byte, and the manifest names Common Controls 6 only.
for png in 32x32.png 128x128.png 256x256.png; do
  if ! python3 - "$src/icons/icon.ico" "$src/icons/$png" <<'PY'; then
import struct, sys
ico, png = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
count = struct.unpack_from("<H", ico, 4)[0]
images = [ico[o : o + n] for n, o in (struct.unpack_from("<II", ico, 6 + 16 * i + 8) for i in range(count))]
sys.exit(0 if count == 3 and png in images else 1)
PY
    echo "icon.ico does not hold $png as one of exactly three images"
    failed=1
  fi
done
manifest=$src/windows/vantor-quell-launcher.exe.manifest
if [ "$(grep -c '<assemblyIdentity' "$manifest")" -ne 1 ] || ! grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest" ||
  grep -qiE 'dpiAware|requestedExecutionLevel|supportedOS' "$manifest"; then
  echo "the manifest must name Common Controls 6 and nothing else"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "windows resources: ok"
exit "$failed"
