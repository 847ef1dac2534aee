#!/usr/bin/env bash
# scripts/check-layers on the real tree, then on a copy with one include upward and one sideways.
set -u
root=$1
check=$root/scripts/check-layers
fail() { echo "FAIL: $*"; exit 1; }

"$check" "$root" || fail "the tree's own includes are refused"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$root/src" "$scratch/src"
echo '#include "app/dispatcher.hpp"' >>"$scratch/src/base/text.hpp"
echo '#include "install/record.hpp"' >>"$scratch/src/manifest/manifest.hpp"
out=$("$check" "$scratch" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "wrong includes gave exit $rc, not 1"
grep -q 'src/base/text.hpp:[0-9]*: includes "app/dispatcher.hpp": app is on a floor above base' <<<"$out" ||
  fail "the upward include is not named: $out"
grep -q 'src/manifest/manifest.hpp:[0-9]*: includes "install/record.hpp": install is on the same floor as manifest' <<<"$out" ||
  fail "the sideways include is not named: $out"
[ "$(grep -c 'check-layers: src/' <<<"$out")" -eq 2 ] || fail "more than the two wrong includes named: $out"

mkdir "$scratch/src/elsewhere" && touch "$scratch/src/elsewhere/stray.cpp"
"$check" "$scratch" 2>&1 | grep -q 'src/elsewhere/stray.cpp: stands in no folder of the floors' ||
  fail "a file outside the floors is not named"
