#!/bin/sh
# The factory presets' voicing checks: each promise a description makes that a
# rendering can show, played through the voice engine at 48 kHz (QUALITY LO
# unless named), with what it should read. Usage:
#   tools/zt41-preset-measure/voicing.sh [MEASURE-TOOL] [FACTORY-TEXT]
# (defaults: build/release's tool and assets/factory_presets.toml). About a
# minute.
set -eu
M=${1:-build/release/tools/zt41-preset-measure/zt41-preset-measure}
F=${2:-assets/factory_presets.toml}
play() { "$M" play "$@" --file "$F"; }
# Oscillator 3 heard alone, the rest of the panel quiet and the filter open.
OSC3_ALONE="--set osc1_on=0 --set osc2_on=0 --set noise_on=0 --set osc3_on=1 --set osc3_volume=10 \
  --set cutoff=5 --set filter_mod=0 --set osc_mod=0 --set loudness_sustain=10 --set loudness_attack=0 \
  --set drive=0 --set doubled=0 --set double=0"

echo "== Driven Kick, MIDI 57 on A: oscillator 55.0 Hz; the hit reads about 54.5 Hz while its ring sweeps"
play "Driven Kick" --note 57@0:1.5 --seconds 1.5 --window 0.2:1.0 --range 30:200 \
  --set loudness_sustain=10 --set contour_amount=0 | sed -n 3p
play "Driven Kick" --note 57@0:0.4 --seconds 1 --window 0.05:0.3 --range 30:200 | sed -n 3p

echo "== Split Snare, MIDI 54: body about 185 Hz (noise off to hear it)"
play "Split Snare" --note 54@0:0.3 --seconds 1 --window 0.01:0.15 --range 100:400 --set noise_on=0 | sed -n 3p

echo "== White Lotus: oscillator 3 at LO near 11 Hz, at LO and HI"
play "White Lotus" --note 45@0:3 --seconds 3 --window 0.5:2.5 --range 5:40 $OSC3_ALONE | sed -n 3p
play "White Lotus" --quality hi --note 45@0:3 --seconds 3 --window 0.5:2.5 --range 5:40 $OSC3_ALONE | sed -n 3p
echo "== White Lotus: the ring on the 3rd harmonic (an octave and a fifth), above the 1st and 2nd"
play "White Lotus" --note 45@0:3 --seconds 3 --window 0.5:2.0 --range 40:1000 | sed -n 3,4p

echo "== Cycle of Fifths: oscillator 1, then oscillator 2, at MIDI 60 (ratio about 1.5)"
for off in osc2_on=0 osc1_on=0; do
  play "Cycle of Fifths" --note 60@0:2 --seconds 2 --window 0.5:1.4 --range 100:1000 --set $off \
    --set doubled=0 --set double=0 --set unison=0 --set cutoff=5 | sed -n 3p
done

echo "== Voices: Horn Bloom 10, Warp Field 8 (twelve keys held); Smoke Flute 2, Swarm Riser 4, Cycle of Fifths 4"
KEYS=""
for k in 48 50 52 53 55 57 59 60 62 64 65 67; do KEYS="$KEYS --note $k@0:1.0"; done
for p in "Horn Bloom" "Warp Field"; do play "$p" $KEYS --seconds 1.2 | sed -n 1p; done
for p in "Smoke Flute" "Swarm Riser" "Cycle of Fifths"; do play "$p" --note 60@0:1 --seconds 1.2 | sed -n 1p; done

echo "== Vibrato and tremolo sources: oscillator 3 at LO (about 5.6 Hz; Warp Field slower)"
for p in "Horn Bloom" "Smoke Flute" "Wide Bow"; do
  play "$p" --note 60@0:4 --seconds 4 --window 0.5:3.4 --range 0.5:30 $OSC3_ALONE | sed -n 3p
done
echo "== Horn Bloom: the mod wheel's tremolo (wheel 0, then 1; DOUBLE off so its beating does not hide it)"
for w in 0 1; do
  play "Horn Bloom" --note 60@0:3 --seconds 3 --step 0.05 --set mod_wheel=$w --set doubled=0 --set double=0 | sed -n 2p
done

echo "== Decays: Tight Hat gone in tens of ms, Loose Hat longer, Bright Xylo to silence, Wide Crash over seconds"
for p in "Tight Hat" "Loose Hat" "Bright Xylo"; do play "$p" --note 60@0:0.1 --seconds 0.5 --step 0.02 | sed -n 2p; done
play "Wide Crash" --note 60@0:0.1 --seconds 3 | sed -n 2p
echo "== Swarm Riser: the swell over about four seconds"
play "Swarm Riser" --note 60@0:5 --seconds 5 | sed -n 2p

echo "== Levels, one note each (loudest 0.25 s about -14 to -21 dBFS held, peaks about -4 to -11 dBFS)"
for pk in "Felt Bass:43" "Saw Monolith:36" "Feedback Funk:40" "Tenor Pluck:43" "Singing Drift:64" \
  "Horn Bloom:60" "Brass Choir:60" "Smoke Flute:72" "Bright Xylo:72" "Wide Bow:48" "Driven Kick:57" \
  "Split Snare:54" "Tight Hat:60" "Loose Hat:60" "Wide Crash:60" "Warp Field:60" "White Lotus:40" \
  "Cycle of Fifths:60"; do
  play "${pk%%:*}" --note "${pk##*:}@0:1.5" --seconds 1.5 | sed -n 1,2p | tr '\n' ' '
  echo
done
