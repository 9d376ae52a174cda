#!/bin/sh
# The command-line conventions of every installed tool: --help and -h print
# the full usage on standard output and exit 0, naming every command and every
# option the tool's source accepts; a wrong invocation prints a short usage on
# standard error and exits 2; each zt41-host command answers --help. Then a
# few behaviours a user meets at the command line: zt41-host renders through a
# VST3 bundle, zt41-update fails with a failed check, and zt41-presets refuses
# a bad name before anything else and says when a save replaced a preset.
# usage: tools_help.sh TOOLS_SOURCE_DIR TOOL_BIN_DIR VST3_BUNDLE SCRATCH_FOLDER
set -u
src=$1 bin=$2 bundle=$3 dir=$4
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$dir"
mkdir -p "$dir" || fail "cannot make $dir"

# Each tool with the commands its help must name.
check_tool() {
  tool=$1
  shift
  exe="$bin/$tool/$tool"
  [ -x "$exe" ] || fail "$exe is not built"
  for flag in --help -h; do
    "$exe" $flag >"$dir/out" 2>"$dir/err"
    code=$?
    [ "$code" -eq 0 ] || fail "$tool $flag exited $code"
    [ -s "$dir/err" ] && fail "$tool $flag wrote to standard error: $(cat "$dir/err")"
    head -n 1 "$dir/out" | grep -q '^usage: ' || fail "$tool $flag does not start with a usage line"
    cp "$dir/out" "$dir/help-$flag"
  done
  cmp -s "$dir/help---help" "$dir/help--h" || fail "$tool: -h and --help differ"
  for command in "$@"; do
    grep -q -- "$command" "$dir/help---help" || fail "$tool --help does not name the command $command"
  done
  # Every option the source accepts.
  for option in $(ls "$src/$tool"/*.cpp | grep -v '_test\.cpp$' | xargs cat | grep -o '"--[a-z][a-z0-9-]*' | tr -d '"' | sort -u); do
    grep -q -- "$option\b" "$dir/help---help" || fail "$tool --help does not name the option $option"
  done
  # Wrong invocations: a short usage on standard error, status 2.
  for wrong in "" "--no-such-option"; do
    if [ -z "$wrong" ]; then "$exe" >"$dir/out" 2>"$dir/err"; else "$exe" "$wrong" >"$dir/out" 2>"$dir/err"; fi
    code=$?
    [ "$code" -eq 2 ] || fail "'$tool $wrong' exited $code, not 2"
    grep -q 'usage' "$dir/err" || fail "'$tool $wrong' printed no usage on standard error"
    [ -s "$dir/out" ] && fail "'$tool $wrong' wrote to standard output: $(cat "$dir/out")"
  done
}

check_tool zt41-render calibrate
check_tool zt41-host info render roundtrip validate gui
check_tool zt41-presets list problems tags show factory save rename delete favorite tag remove revert restore choose render
check_tool zt41-preset-measure curves play
check_tool zt41-state migrate fields snapshot
check_tool zt41-files "settings show" "settings keep" "notes current" "notes claim"
check_tool zt41-update check
check_tool zt41-panel-tool panel quality face layer lower-band keyboard drops notes drawer pictures picture svg2png measure hit

# Each zt41-host command answers --help (and loads nothing named "--help").
host="$bin/zt41-host/zt41-host"
for command in info render roundtrip validate gui; do
  "$host" "$command" --help >"$dir/out" 2>"$dir/err"
  code=$?
  [ "$code" -eq 0 ] || fail "zt41-host $command --help exited $code: $(cat "$dir/err")"
  grep -q "^  $command " "$dir/out" || fail "zt41-host $command --help does not describe $command"
done

# zt41-host renders through the .vst3 bundle, as info, validate and roundtrip
# take it: 0.25 s of stereo with a note that sounds.
"$host" render "$bundle" --out "$dir/bundle.wav" --seconds 0.25 --block 256 --note 57@0:0.2 \
  >"$dir/out" 2>"$dir/err" || fail "render of the bundle exited $?: $(cat "$dir/err")"
grep -q '^wrote .*: 12000 frames, 2 channels at 48000 Hz$' "$dir/out" || fail "render said $(cat "$dir/out")"
data=$(grep -boa 'data' "$dir/bundle.wav" | head -n 1 | cut -d: -f1)
[ -n "$data" ] || fail "the file has no data chunk"
size=$(wc -c <"$dir/bundle.wav")
[ "$size" -eq $((data + 8 + 12000 * 2 * 4)) ] || fail "the file holds $size bytes"
peak=$(od -A n -v -t f4 -j $((data + 8)) "$dir/bundle.wav" |
  awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print (m > 0.001 ? "sound" : "silence") }')
[ "$peak" = sound ] || fail "the render of the bundle is silent"

# A check that fails is a failing exit: the check asks curl for https only, so
# an http endpoint fails at once, without the network.
if command -v curl >/dev/null; then
  "$bin/zt41-update/zt41-update" check --endpoint http://127.0.0.1:9/latest \
    --releases-page http://127.0.0.1:9/releases --seconds 20 >"$dir/out" 2>"$dir/err"
  code=$?
  grep -q '^state Failed$' "$dir/out" || fail "the check did not fail: $(cat "$dir/out")"
  [ "$code" -eq 1 ] || fail "a failed check exited $code"
fi

# A refused name is refused first: the missing values file is never reached.
mkdir -p "$dir/shared" || fail "cannot make $dir/shared"
NIMBEL_WORKS_SHARED="$dir/shared" "$bin/zt41-presets/zt41-presets" save 'bad/name' --values "$dir/no-such-file" \
  >"$dir/out" 2>"$dir/err"
code=$?
[ "$code" -eq 1 ] || fail "a save under a refused name exited $code"
grep -q 'no-such-file' "$dir/err" && fail "the values were read before the name was checked: $(cat "$dir/err")"
[ -s "$dir/err" ] || fail "a refused name printed no reason"
# Names compare without letter case: a save under a name written otherwise
# replaces the preset, and says so.
printf 'cutoff = 0.4\n' >"$dir/values.toml"
presets="$bin/zt41-presets/zt41-presets"
NIMBEL_WORKS_SHARED="$dir/shared" "$presets" save 'felt thing' --values "$dir/values.toml" --lo >"$dir/out" 2>&1 ||
  fail "the first save failed: $(cat "$dir/out")"
NIMBEL_WORKS_SHARED="$dir/shared" "$presets" save 'Felt Thing' --values "$dir/values.toml" --lo >"$dir/out" 2>&1 ||
  fail "the second save failed: $(cat "$dir/out")"
grep -q '^Saved Felt Thing to .*, replacing felt thing$' "$dir/out" || fail "the save said $(cat "$dir/out")"
[ "$(NIMBEL_WORKS_SHARED="$dir/shared" "$presets" list --yours)" = 'Felt Thing  YOURS' ] ||
  fail "the library holds $(NIMBEL_WORKS_SHARED="$dir/shared" "$presets" list --yours)"
echo PASS
