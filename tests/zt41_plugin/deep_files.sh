#!/bin/sh
# A settings file and a user preset of 470 kB of dotted keys (under the size
# bound of the user's files) nest a table 250000 deep: refused with a reason,
# never a crash, by both faces of the module (settings read at activation),
# `zt41-files settings show` and `zt41-presets`.
# usage: deep_files.sh ZT41_HOST CLAP_MODULE VST3_BUNDLE ZT41_PRESETS ZT41_FILES SCRATCH_FOLDER
set -u
host=$1 clap=$2 vst3=$3 presets=$4 files=$5 dir=$6
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$dir"
mkdir -p "$dir/ZT-41/Presets" || fail "cannot make $dir"
export NIMBEL_WORKS_SHARED="$dir"
deep() {
  yes 'a.' | head -n 250000 | tr -d '\n'
  printf 'a = 1\n'
}
deep >"$dir/ZT-41/settings.toml"
[ "$(wc -c <"$dir/ZT-41/settings.toml")" -gt 400000 ] || fail "the deep file was not written"

for module in "$clap" "$vst3"; do
  "$host" roundtrip "$module" >"$dir/out" 2>&1 || fail "roundtrip of $module exited $?: $(tail -n 5 "$dir/out")"
done

"$files" settings show >"$dir/out" 2>"$dir/err"
code=$?
[ "$code" -eq 1 ] || fail "settings show exited $code: $(tail -n 5 "$dir/err")"
grep -q 'settings.toml: tables and arrays nested deeper than 64 levels at line 1' "$dir/err" ||
  fail "no reason on standard error: $(tail -n 5 "$dir/err")"

rm "$dir/ZT-41/settings.toml"
deep >"$dir/ZT-41/Presets/Deep.toml"
"$presets" list >"$dir/out" 2>&1 || fail "presets list exited $?: $(tail -n 5 "$dir/out")"
"$presets" problems >"$dir/out" 2>&1 || fail "presets problems exited $?: $(tail -n 5 "$dir/out")"
grep -q 'Deep.toml: tables and arrays nested deeper than 64 levels' "$dir/out" ||
  fail "the preset's problem is not listed: $(tail -n 5 "$dir/out")"
echo PASS
