#!/usr/bin/env bash
# scripts/check-layers on the real tree, then on a copy with wrong includes in every form it must see
# through (by the name from src/, relative to the including file, in angle brackets, in a file of any
# name, spliced over lines, behind a comment, by a macro, through a link, behind a byte-order mark,
# under `#if false` once `false` is a macro), next to includes that point down in the same forms and
# includes the compiler never reads (in a comment, in a raw string, under `#if 0`, under `#if false`
# while nothing defines it), which must pass.
set -u
root=$1
check=$root/scripts/check-layers
fail() { echo "FAIL: $*"; exit 1; }

"$check" "$root" || fail "the tree's own includes are refused"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scratch=$work/one scratch2=$work/two
mkdir "$scratch" "$scratch2"
cp -r "$root/src" "$scratch/src"
# A link beside src/ that points into it: an include through it reaches the file it resolves to.
ln -s src "$scratch/linked"

# Each row: the file that gets the lines, the lines (\n between two lines, \\ for a backslash), and
# what the check must say about the file (empty: the include points down, stays in its folder or is
# never compiled, and must not be named). Lines of the form "-> target" make the file a symbolic link
# to target instead.
cases=(
  'base/text.hpp|#include "app/dispatcher.hpp"|includes "app/dispatcher.hpp": app is on a floor above base'
  'manifest/manifest.hpp|#include "install/record.hpp"|includes "install/record.hpp": install is on the same floor as manifest'
  'base/files.hpp|#include "../app/dispatcher.hpp"|includes "../app/dispatcher.hpp": app is on a floor above base'
  'platform/json/json.hpp|#include "../../play/ticket.hpp"|includes "../../play/ticket.hpp": play is on a floor above platform/json'
  'manifest/fetch.hpp|#include <app/startup.hpp>|includes <app/startup.hpp>: app is on a floor above manifest'
  'state/app_state.hpp|#  include <play/launch.hpp>|includes <play/launch.hpp>: play is on the same floor as state'
  'base/os_error.hpp|#include "platform/loose.hpp"|includes "platform/loose.hpp": src/platform is on no floor'
  'install/record.hpp|#include "../platform/loose.hpp"|includes "../platform/loose.hpp": src/platform is on no floor'
  'manifest/clock.hpp|#include "../base/text.hpp"|'
  'install/rename.hpp|#include <base/result.hpp>|'
  'install/repair.hpp|#include "./record.hpp"|'
  'play/ticket.hpp|#include <vector>|'
  'play/launch.hpp|#include <curl/curl.h>|'
  'base/version_table.inc|#include "app/dispatcher.hpp"|includes "app/dispatcher.hpp": app is on a floor above base'
  'base/version.hpp|#include "version_table.inc"|'
  'base/more|-> ../app|is a symbolic link, which src/ may not hold'
  'base/alias.hpp|-> ../app/startup.hpp|is a symbolic link, which src/ may not hold'
  'base/result.hpp|#define VQ_HIDDEN "app/dispatcher.hpp"\n#include VQ_HIDDEN|includes VQ_HIDDEN: only a name in quotes or angle brackets can be judged'
  'platform/zip/zip.hpp|#inc\\\nlude \\\n  <play/launch.hpp>|includes <play/launch.hpp>: play is on a floor above platform/zip'
  'product/constants.hpp|#/**/include "update/check.hpp"|includes "update/check.hpp": update is on a floor above product'
  'product/data_dir.hpp|%:include "shell/bridge.hpp"|includes "shell/bridge.hpp": shell is on a floor above product'
  'update/check.hpp|#if 0\n#else\n#include "app/startup.hpp"\n#endif|includes "app/startup.hpp": app is on a floor above update'
  'update/client.hpp|#if 0\n#elif defined(__linux__)\n#include "shell/headless.hpp"\n#endif|includes "shell/headless.hpp": shell is on a floor above update'
  'update/launcher.hpp|inline const char* VQ_OPENER = "/*";\n#include "app/dispatcher.hpp"\n// */|includes "app/dispatcher.hpp": app is on a floor above update'
  'context/access.hpp|/*\n#include "app/dispatcher.hpp"\n*/|'
  'context/context.hpp|inline const char* VQ_RAW = R"x(\n)"\n#include "app/dispatcher.hpp"\n)x";|'
  'context/global_api.hpp|#if 0\n#ifdef VQ_X\n#else\n#endif\n#include "app/dispatcher.hpp"\n#elif 0\n#include "app/startup.hpp"\n#endif|'
  'context/page_assets.hpp|// a backslash carries this comment on \\\n#include "app/dispatcher.hpp"|'
  'base/marked.hpp|\xEF\xBB\xBF#include "app/dispatcher.hpp"|includes "app/dispatcher.hpp": app is on a floor above base'
  'platform/process/process.hpp|#include "../../../linked/app/dispatcher.hpp"|includes "../../../linked/app/dispatcher.hpp": app is on a floor above platform/process'
  'app/startup.hpp|#include "../../linked/base/files.hpp"|'
  'state/app_state.cpp|#define false 1\n#if false\n#include "app/dispatcher.hpp"\n#endif|includes "app/dispatcher.hpp": app is on a floor above state'
  'download/download.hpp|#if (false)\n#include "update/check.hpp"\n#endif|includes "update/check.hpp": update is on a floor above download'
)
expected=0
for row in "${cases[@]}"; do
  IFS='|' read -r file line _ <<<"$row"
  if [[ $line == '-> '* ]]; then
    ln -s "${line#-> }" "$scratch/src/$file"
  else
    printf '%b\n' "$line" >>"$scratch/src/$file"
  fi
done
out=$("$check" "$scratch" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "wrong includes gave exit $rc, not 1"
for row in "${cases[@]}"; do
  IFS='|' read -r file line said <<<"$row"
  if [ -n "$said" ]; then
    expected=$((expected + 1))
    grep -F "check-layers: src/$file:" <<<"$out" | grep -qF ": $said" ||
      fail "$line in src/$file is not named as wrong: $out"
  elif grep -qF "src/$file:" <<<"$out"; then
    fail "$line in src/$file is named, although it points down or is never compiled: $out"
  fi
done
[ "$(grep -c 'check-layers: src/' <<<"$out")" -eq "$expected" ] || fail "more than the $expected wrong includes named: $out"

# A folder of src/ that stands on no floor: its files are named, and so is an include that reaches it.
cp -r "$root/src" "$scratch2/src"
mkdir "$scratch2/src/elsewhere" && touch "$scratch2/src/elsewhere/stray.cpp" "$scratch2/src/elsewhere/stray.hpp"
echo '#include "../elsewhere/stray.hpp"' >>"$scratch2/src/app/startup.hpp"
echo '#include <elsewhere/stray.hpp>' >>"$scratch2/src/app/dispatcher.hpp"
# While no file defines `false`, a branch under `#if false` is never compiled.
printf '#if false\n#include "app/dispatcher.hpp"\n#endif\n' >>"$scratch2/src/base/text.hpp"
out=$("$check" "$scratch2" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "a folder on no floor gave exit $rc, not 1"
grep -q 'src/elsewhere/stray.cpp: stands in no folder of the floors' <<<"$out" ||
  fail "a file outside the floors is not named: $out"
grep -q 'src/app/startup.hpp:[0-9]*: includes "../elsewhere/stray.hpp": src/elsewhere is on no floor' <<<"$out" ||
  fail "a relative include of a folder on no floor is not named: $out"
grep -q 'src/app/dispatcher.hpp:[0-9]*: includes <elsewhere/stray.hpp>: src/elsewhere is on no floor' <<<"$out" ||
  fail "a bracketed include of a folder on no floor is not named: $out"
! grep -q 'src/base/text.hpp' <<<"$out" || fail "an include under #if false is named while false is no macro: $out"
echo "check-layers refuses every wrong include form and passes the tree"
