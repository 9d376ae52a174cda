#!/bin/sh
# zt41-host render as a user meets it, through the CLAP module and the VST3
# bundle: a parameter value may be given as the text the parameter shows; a
# value or sample that does not parse is named with the reason;
# a length whose samples a WAV file cannot hold (4 GiB) is refused with the
# reason before anything is rendered or written.
# usage: tools_render.sh ZT41_HOST CLAP_MODULE VST3_BUNDLE SCRATCH_FOLDER
set -u
host=$1 module=$2 bundle=$3 dir=$4
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$dir"
mkdir -p "$dir" || fail "cannot make $dir"

for face in "$module" "$bundle"; do
  name=$(basename "$face")
  # (Renders are not compared: each instance draws its own noise.)
  for value in HI LO 2; do
    "$host" render "$face" --out "$dir/$value.wav" --seconds 0.1 --note 57@0:0.05 --param "Quality=$value@0" \
      >"$dir/out" 2>"$dir/err" || fail "$name: --param Quality=$value@0 exited $?: $(cat "$dir/err")"
    grep -q "^wrote .*: 4800 frames" "$dir/out" || fail "$name: --param Quality=$value@0 said $(cat "$dir/out")"
  done

  # Refusals: status 2, the reason on standard error, no file.
  refused() {
    expected=$1
    shift
    rm -f "$dir/refused.wav"
    "$host" render "$face" --out "$dir/refused.wav" "$@" >"$dir/out" 2>"$dir/err"
    code=$?
    [ "$code" -eq 2 ] || fail "$name: render $* exited $code: $(cat "$dir/err")"
    grep -q -- "$expected" "$dir/err" || fail "$name: render $* said $(cat "$dir/err")"
    [ -s "$dir/out" ] && fail "$name: render $* wrote to standard output: $(cat "$dir/out")"
    [ -e "$dir/refused.wav" ] && fail "$name: render $* left a file"
  }
  refused "VALUE 'HIGH' is neither a number nor a value the parameter Quality shows" --param Quality=HIGH@0
  refused "the VALUE is empty" --param Quality=@0
  refused "SAMPLE 'x' is not a whole number" --param Quality=HI@x
  refused "more than a WAV file can hold (4 GiB); at 192000 Hz at most 2796.2 seconds" --seconds 3600 --rate 192000
done
echo PASS
