#!/usr/bin/env bash
# scripts/check-layers on the real tree, then on a copy with wrong includes in every form it must see
# through (by the name from src/, relative to the including file, in angle brackets), next to
# includes that point down in the same forms and must pass.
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

# Each row: the file that gets the line, the include line, and what the check must say about it
# (empty: the include points down or stays in its folder and must not be named).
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
)
expected=0
for row in "${cases[@]}"; do
  IFS='|' read -r file line _ <<<"$row"
  echo "$line" >>"$scratch/src/$file"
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
    fail "$line in src/$file is named, although it points down: $out"
  fi
done
[ "$(grep -c 'check-layers: src/' <<<"$out")" -eq "$expected" ] || fail "more than the $expected wrong includes named: $out"

# A folder of src/ that stands on no floor: its files are named, and so is an include that reaches it.
cp -r "$root/src" "$scratch2/src"
mkdir "$scratch2/src/elsewhere" && touch "$scratch2/src/elsewhere/stray.cpp" "$scratch2/src/elsewhere/stray.hpp"
echo '#include "../elsewhere/stray.hpp"' >>"$scratch2/src/app/startup.hpp"
echo '#include <elsewhere/stray.hpp>' >>"$scratch2/src/app/dispatcher.hpp"
out=$("$check" "$scratch2" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "a folder on no floor gave exit $rc, not 1"
grep -q 'src/elsewhere/stray.cpp: stands in no folder of the floors' <<<"$out" ||
  fail "a file outside the floors is not named: $out"
grep -q 'src/app/startup.hpp:[0-9]*: includes "../elsewhere/stray.hpp": src/elsewhere is on no floor' <<<"$out" ||
  fail "a relative include of a folder on no floor is not named: $out"
grep -q 'src/app/dispatcher.hpp:[0-9]*: includes <elsewhere/stray.hpp>: src/elsewhere is on no floor' <<<"$out" ||
  fail "a bracketed include of a folder on no floor is not named: $out"
echo "check-layers refuses every wrong include form and passes the tree"
