#!/bin/sh
# What the file tools print about the user's files: a file name cannot forge a
# line, and a settings file that cannot be read is an error, not silent defaults.
# usage: tools_output.sh ZT41_PRESETS ZT41_FILES SCRATCH_FOLDER
set -u
presets=$1 files=$2 dir=$3
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$dir"
mkdir -p "$dir/ZT-41/Presets" || fail "cannot make $dir"
export NIMBEL_WORKS_SHARED="$dir"

# A damaged preset whose file name holds a line break: one problem line, escaped.
printf 'name = = 1\n' >"$dir/ZT-41/Presets/bad
line: forged problem.toml"
out=$("$presets" problems) || fail "problems exited $?"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "problems printed more than one line: $out"
case $out in
*'/bad\nline: forged problem.toml: '*) ;;
*) fail "the name is not escaped: $out" ;;
esac

# A damaged settings file: the defaults in use on standard output, the reason on
# standard error, and a failing exit.
printf 'skin = = "classic"\n' >"$dir/ZT-41/settings.toml"
"$files" settings show >"$dir/out" 2>"$dir/err"
code=$?
[ "$code" -eq 1 ] || fail "settings show exited $code"
grep -q '^skin = realistic$' "$dir/out" || fail "the defaults in use are not shown: $(cat "$dir/out")"
grep -q 'settings.toml: ' "$dir/err" || fail "no reason on standard error: $(cat "$dir/err")"
# No file at all is no error.
rm "$dir/ZT-41/settings.toml"
"$files" settings show >/dev/null 2>"$dir/err" || fail "a missing settings file fails"
[ -s "$dir/err" ] && fail "a missing settings file prints $(cat "$dir/err")"
echo PASS
