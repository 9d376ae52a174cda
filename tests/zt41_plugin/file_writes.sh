#!/bin/sh
# What the file tools write can always be read back, and a preset save or
# rename happens whole or not at all:
#  - a keep or mark whose text would be larger than the reader takes is
#    refused with the reason, and the file stays as it was;
#  - what reads (deep dotted keys in an inline table, a deep section before an
#    array of tables) is written back;
#  - a name of four-byte characters the name rule accepts saves, and one it
#    refuses names the rule;
#  - a rename whose write fails leaves the folder as it was;
#  - two processes renaming two presets to names that differ only in case
#    never leave a preset hidden behind another;
#  - a writer killed mid-write leaves no temporary once another process has
#    changed the folder and the temporary is a minute old (a younger one
#    stays: it may be a live writer's on another machine).
# usage: file_writes.sh ZT41_PRESETS ZT41_FILES SCRATCH_FOLDER
set -u
presets=$1 files=$2 dir=$3
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$dir"
mkdir -p "$dir/ZT-41/Presets" || fail "cannot make $dir"
export NIMBEL_WORKS_SHARED="$dir"
settings=$dir/ZT-41/settings.toml
folder=$dir/ZT-41/Presets

# The files in FOLDER but its lock, temporaries included.
files_in() {
  ls -A "$1" | grep -vx '[.]lock' | sort | paste -sd' '
}

# `a.a.…` of COUNT segments.
segments() {
  yes 'a' | head -n "$1" | paste -sd.
}

# ---- a rewrite larger than the reader takes -----------------------------------
# 320 keys 61 deep: 41 kB as typed, over 1 MiB written with a section per table.
deep=$(segments 60)
i=0
: >"$settings"
while [ $i -lt 320 ]; do
  echo "k$i.$deep = 1" >>"$settings"
  i=$((i + 1))
done
echo 'lettering = "large"' >>"$settings"
cp "$settings" "$dir/settings.before"
"$files" settings show >"$dir/out" 2>&1 || fail "the hand-written settings do not read: $(tail -n 3 "$dir/out")"
"$files" settings keep keyboard_root 12 >"$dir/out" 2>&1 && fail "a keep that would not read back succeeded"
grep -q 'larger than 1048576 bytes' "$dir/out" || fail "no reason for the refused keep: $(tail -n 3 "$dir/out")"
cmp -s "$settings" "$dir/settings.before" || fail "the refused keep changed the settings file"
"$files" settings show >"$dir/out" 2>&1 || fail "the settings no longer read: $(tail -n 3 "$dir/out")"
grep -q 'lettering = large' "$dir/out" || fail "the lettering chosen is gone: $(cat "$dir/out")"
rm -f "$settings"

# A preset whose description doubles when written.
{
  printf "name = 'Quoted'\ndescription = '"
  yes '"' | head -n 600000 | tr -d '\n'
  printf "'\n"
} >"$folder/Quoted.toml"
cp "$folder/Quoted.toml" "$dir/preset.before"
"$presets" favorite Quoted on >"$dir/out" 2>&1 && fail "a mark that would not read back succeeded"
grep -q 'larger than 1048576 bytes' "$dir/out" || fail "no reason for the refused mark: $(tail -n 3 "$dir/out")"
cmp -s "$folder/Quoted.toml" "$dir/preset.before" || fail "the refused mark changed the preset"
"$presets" list --yours >"$dir/out" 2>&1 || fail "list exited $?"
grep -q '^Quoted' "$dir/out" || fail "the preset left the list: $(cat "$dir/out")"
rm -f "$folder/Quoted.toml"

# ---- what reads is written back ---------------------------------------------
for shape in inline section; do
  if [ $shape = inline ]; then
    echo "x = [1, {$(segments 60) = 1}]" >"$settings"
  else
    printf '[%s]\n[[a]]\n' "$(segments 64 | sed 's/a/b/g')" >"$settings"
  fi
  "$files" settings show >"$dir/out" 2>&1 || fail "$shape: the settings do not read: $(tail -n 3 "$dir/out")"
  "$files" settings keep keyboard_root 12 >"$dir/out" 2>&1 ||
    fail "$shape: what reads is not written back: $(tail -n 3 "$dir/out")"
  "$files" settings show >"$dir/out" 2>&1 || fail "$shape: the kept settings do not read: $(tail -n 3 "$dir/out")"
  grep -q 'keyboard_root = 12' "$dir/out" || fail "$shape: the keep is lost: $(cat "$dir/out")"
done
rm -f "$settings"

# ---- names of four-byte characters --------------------------------------------
four=$(printf '\360\237\216\271')  # a four-byte character
name_of() {
  yes "$four" | head -n "$1" | tr -d '\n'
}
echo "name = 'Plain'" >"$folder/Plain.toml"
for count in 60 62; do
  long=$(name_of $count)
  "$presets" rename Plain "$long" >"$dir/out" 2>&1 || fail "a name of $count four-byte characters: $(tail -n 3 "$dir/out")"
  "$presets" list --yours >"$dir/out" 2>&1
  grep -q "^$long" "$dir/out" || fail "the preset of $count four-byte characters is not listed: $(cat "$dir/out")"
  "$presets" rename "$long" Plain >"$dir/out" 2>&1 || fail "back to Plain: $(tail -n 3 "$dir/out")"
done
"$presets" rename Plain "$(name_of 63)" >"$dir/out" 2>&1 && fail "a name of 252 bytes was taken"
grep -q '^A name is' "$dir/out" || fail "the refusal does not name the rule: $(tail -n 3 "$dir/out")"
grep -q 'tmp' "$dir/out" && fail "the refusal names a temporary: $(tail -n 3 "$dir/out")"
[ "$(files_in "$folder")" = Plain.toml ] || fail "left in the folder: $(files_in "$folder")"

# ---- a rename whose write fails ---------------------------------------------------
{
  printf "name = 'Big'\ndescription = '"
  yes x | head -n 100000 | tr -d '\n'
  printf "'\n"
} >"$folder/Big.toml"
cp "$folder/Big.toml" "$dir/big.before"
# A file size limit the text exceeds: the write of the renamed preset fails.
(
  trap '' XFSZ
  ulimit -f 20
  exec "$presets" rename Big Bigger
) >"$dir/out" 2>&1 && fail "the rename succeeded under the file size limit"
[ -e "$folder/Bigger.toml" ] && fail "a failed rename left Bigger.toml holding $(head -c 40 "$folder/Bigger.toml")"
cmp -s "$folder/Big.toml" "$dir/big.before" || fail "a failed rename changed Big.toml"
[ "$(files_in "$folder")" = "Big.toml Plain.toml" ] ||
  fail "left in the folder: $(files_in "$folder")"
rm -f "$folder/Big.toml" "$folder/Plain.toml"

# ---- a writer killed mid-write -------------------------------------------------
# The temporary of a writer that is gone, removed by the next change another
# process makes once it is a minute old; kept while younger. Killed by the
# file size limit as it writes its temporary; and, where a debugger is at
# hand, by kill -9 as it enters its rename.
temporaries() {
  ls -A "$folder" | grep '[.]tmp$' | paste -sd' '
}
# Makes the temporaries a minute and a second old.
age_temporaries() {
  for t in $(temporaries); do touch -d '61 seconds ago' "$folder/$t" || fail "cannot age $t"; done
}
echo "name = 'Plain'" >"$folder/Plain.toml"
{
  printf "name = 'Big'\ndescription = '"
  yes x | head -n 100000 | tr -d '\n'
  printf "'\n"
} >"$folder/Big.toml"
cp "$folder/Big.toml" "$dir/big.before"
# (The shell that waits for the killed writer tells of its death: not here.)
(
  (
    ulimit -c 0
    ulimit -f 20
    exec "$presets" tag Big "killed"
  ) >"$dir/out" 2>&1
  echo $? >"$dir/status"
) 2>/dev/null
status=$(cat "$dir/status")
[ $status -gt 128 ] || fail "the writer was not killed by the file size limit (exit $status): $(tail -n 3 "$dir/out")"
[ -n "$(temporaries)" ] || fail "the killed writer left no temporary to remove"
"$presets" tag Plain "after" >"$dir/out" 2>&1 || fail "the change after the kill: $(tail -n 3 "$dir/out")"
[ -n "$(temporaries)" ] || fail "a temporary younger than a minute was removed"
age_temporaries
"$presets" tag Plain "later" >"$dir/out" 2>&1 || fail "the change a minute after the kill: $(tail -n 3 "$dir/out")"
[ -z "$(temporaries)" ] || fail "left after a writer was killed mid-write and the folder changed: $(temporaries)"
cmp -s "$folder/Big.toml" "$dir/big.before" || fail "the killed write changed Big.toml"
if command -v gdb >/dev/null 2>&1; then
  for change in "tag Plain again" "delete Plain"; do
    gdb -q -batch -ex 'break rename' -ex run -ex 'info inferiors' -ex kill --args "$presets" tag Big "killed" \
      >"$dir/out" 2>&1
    grep -q 'Breakpoint 1.*rename' "$dir/out" || fail "the writer did not stop at its rename: $(tail -n 5 "$dir/out")"
    [ -n "$(temporaries)" ] || fail "the writer killed at its rename left no temporary to remove"
    age_temporaries
    # shellcheck disable=SC2086
    "$presets" $change >"$dir/out" 2>&1 || fail "$change after the kill: $(tail -n 3 "$dir/out")"
    [ -z "$(temporaries)" ] || fail "left after a writer was killed before its rename and a $change: $(temporaries)"
  done
else
  note="no gdb: the kill -9 before the rename was not tried"
fi
cmp -s "$folder/Big.toml" "$dir/big.before" || fail "the killed writes changed Big.toml"
rm -f "$folder"/*.toml

# ---- two processes renaming at once ----------------------------------------------
round=0 bad=0
while [ $round -lt 100 ]; do
  rm -rf "$folder"
  mkdir -p "$folder"
  echo "name = 'One'" >"$folder/One.toml"
  echo "name = 'Two'" >"$folder/Two.toml"
  "$presets" rename One Pad >"$dir/out1" 2>&1 &
  one=$!
  "$presets" rename Two PAD >"$dir/out2" 2>&1 &
  two=$!
  wait $one
  wait $two
  # Two presets whose names differ ignoring case (else the list hides one),
  # and nothing else.
  names=$(grep -h '^name = ' "$folder"/*.toml | tr '[:upper:]' '[:lower:]' | sort -u | wc -l)
  if [ "$names" -ne 2 ] || [ "$(files_in "$folder" | wc -w)" -ne 2 ]; then
    bad=$((bad + 1))
    echo "round $round: $(files_in "$folder") / $(cat "$folder"/*.toml | paste -sd' ')"
  fi
  round=$((round + 1))
done
[ $bad -eq 0 ] || fail "a preset was hidden in $bad of 100 rounds"
echo PASS
[ -z "${note:-}" ] || echo "$note"
