/*
 * Defines the fixed table of the face's controls, finds a row by host parameter id, and decides
 * when the feedback knob has no effect. A row's place in the table is its identity: value arrays
 * and pointer hits carry the row index, so inserting or moving a row changes what existing indices
 * mean. Positions are stored relative to one of three face parts, and Control::centre adds that
 * part's origin.
 */
#include "zt41_panel/controls.hpp"

namespace zt41_panel::controls {

namespace {

// One-letter aliases keep each table row on one line. The columns follow Control's members: kind,
// style, flag, w, h, id, label, x, y, part. For example mod_wheel, at (204, 540) in part 1 with
// origin (42, 1003), is centred at (246, 1543) on the face. A missing row would still compile and
// leave a zeroed Knob with an empty id at the end.
constexpr Kind K = Kind::Knob, R = Kind::Rotary, S = Kind::Rocker, L = Kind::Lever, W = Kind::Wheel;
// Long side of both levers, about 80.83 units: the height of the upright quality lever and the
// width of the horizontal note_priority lever. Hit testing uses its own fixed boxes for levers, so
// a change here does not move their pointer areas.
constexpr double lever_long = 485.0 / 6.0;

} // namespace

// clang-format off
const std::array<Control, count> table{{
    {K, 1, 0, 0, 0, "tune", "TUNE", 229, 273, 0},
    {S, 1, 0, 108, 50, "osc_mod", "OSCILLATOR MODULATION", 444, 269, 0},
    {K, 0, 0, 0, 0, "glide", "GLIDE", 126, 480, 0},
    {K, 5, 0, 0, 0, "mod_mix", "MODULATION MIX", 332, 480, 0},
    {R, 0, 0, 0, 0, "osc1_range", "OSCILLATOR-1 RANGE", 617, 163, 0},
    {R, 0, 0, 0, 0, "osc2_range", "OSCILLATOR-2 RANGE", 617, 370, 0},
    {R, 0, 0, 0, 0, "osc3_range", "OSCILLATOR-3 RANGE", 617, 576, 0},
    {K, 3, 1, 0, 0, "osc2_frequency", "OSCILLATOR-2 FREQUENCY", 820, 373, 0},
    {K, 3, 1, 0, 0, "osc3_frequency", "OSCILLATOR-3 FREQUENCY", 820, 581, 0},
    {R, 1, 0, 0, 0, "osc1_waveform", "OSCILLATOR-1 WAVEFORM", 1021, 163, 0},
    {R, 1, 0, 0, 0, "osc2_waveform", "OSCILLATOR-2 WAVEFORM", 1021, 370, 0},
    {R, 2, 0, 0, 0, "osc3_waveform", "OSCILLATOR-3 WAVEFORM", 1021, 576, 0},
    {S, 1, 1, 55, 111, "osc3_control", "OSC. 3 CONTROL", 480, 585, 0},
    {K, 0, 0, 0, 0, "osc1_volume", "OSCILLATOR-1 VOLUME", 1220, 170, 0},
    {S, 0, 0, 108, 50, "osc1_on", "OSCILLATOR-1 ON", 1419, 170, 0},
    {K, 0, 0, 0, 0, "ext_volume", "EXTERNAL INPUT VOLUME", 1621, 274, 0},
    {S, 0, 0, 108, 50, "ext_on", "EXTERNAL INPUT ON", 1419, 274, 0},
    {K, 0, 0, 0, 0, "osc2_volume", "OSCILLATOR-2 VOLUME", 1220, 377, 0},
    {S, 0, 0, 108, 50, "osc2_on", "OSCILLATOR-2 ON", 1419, 377, 0},
    {K, 0, 0, 0, 0, "noise_volume", "NOISE VOLUME", 1621, 481, 0},
    {S, 0, 0, 108, 50, "noise_on", "NOISE ON", 1419, 481, 0},
    {K, 0, 0, 0, 0, "osc3_volume", "OSCILLATOR-3 VOLUME", 1220, 583, 0},
    {S, 0, 0, 108, 50, "osc3_on", "OSCILLATOR-3 ON", 1419, 583, 0},
    {S, 0, 2, 44, 114, "noise_type", "NOISE (WHITE or PINK)", 1766, 481, 0},
    {S, 1, 0, 108, 48, "filter_mode", "FILTER MODE (LO or HI)", 1907, 169, 0},
    {S, 1, 0, 108, 50, "filter_mod", "FILTER MODULATION", 1907, 291, 0},
    {S, 1, 0, 108, 48, "keyboard_control_1", "KEYBOARD CONTROL 1", 1907, 386, 0},
    {S, 1, 0, 108, 48, "keyboard_control_2", "KEYBOARD CONTROL 2", 1907, 486, 0},
    {K, 2, 0, 0, 0, "cutoff", "CUTOFF FREQUENCY", 2081, 170, 0},
    {K, 0, 0, 0, 0, "emphasis", "EMPHASIS", 2281, 170, 0},
    {K, 0, 0, 0, 0, "contour_amount", "AMOUNT OF CONTOUR", 2483, 170, 0},
    {K, 4, 0, 0, 0, "filter_attack", "FILTER CONTOUR ATTACK TIME", 2080, 358, 0},
    {K, 4, 0, 0, 0, "filter_decay", "FILTER CONTOUR DECAY TIME", 2281, 358, 0},
    {K, 0, 0, 0, 0, "filter_sustain", "FILTER CONTOUR SUSTAIN LEVEL", 2483, 358, 0},
    {K, 4, 0, 0, 0, "loudness_attack", "LOUDNESS CONTOUR ATTACK TIME", 2080, 579, 0},
    {K, 4, 0, 0, 0, "loudness_decay", "LOUDNESS CONTOUR DECAY TIME", 2281, 579, 0},
    {K, 0, 0, 0, 0, "loudness_sustain", "LOUDNESS CONTOUR SUSTAIN LEVEL", 2483, 579, 0},
    {K, 0, 0, 0, 0, "volume", "MAIN OUTPUT VOLUME", 2680, 167, 0},
    {S, 0, 0, 110, 48, "main_output", "MAIN OUTPUT", 2853, 165, 0},
    {S, 0, 0, 112, 50, "a440", "A-440", 2682, 375, 0},
    {K, 0, 0, 0, 0, "feedback", "FEEDBACK (the phones' VOLUME: the output into EXTERNAL INPUT)", 2680, 580, 0},
    {L, 0, 0, 50, lever_long, "quality", "QUALITY (ULTRA, HI or LO)", 3023, 266, 0},
    {S, 3, 0, 82, 38, "glide_on", "GLIDE", 214, 265, 1},
    {S, 3, 0, 82, 38, "decay_on", "DECAY", 214, 345, 1},
    {W, 0, 1, 70, 0, "pitch_wheel", "PITCH", 82, 540, 1},
    {W, 1, 0, 76, 0, "mod_wheel", "MODULATION", 204, 540, 1},
    {K, 6, 0, 0, 0, "voices", "VOICES", 589, 1377, 2},
    {K, 0, 0, 0, 0, "entropy", "ENTROPY", 589, 1601, 2},
    {K, 0, 0, 0, 0, "spread", "WIDTH", 1159, 1377, 2},
    {K, 7, 0, 0, 0, "double", "DETUNE (DOUBLE)", 2019, 1377, 2},
    {K, 8, 0, 0, 0, "drive", "DRIVE", 2641, 1377, 2},
    {K, 9, 0, 0, 0, "level", "LEVEL", 2641, 1601, 2},
    {K, 0, 0, 0, 0, "inner", "INNER", 1589, 1377, 2},
    {L, 1, 0, lever_long, 50, "note_priority", "NOTE PRIORITY (LOW, LAST or HIGH)", 214, 95, 1},
    {S, 3, 0, 82, 38, "retrigger", "RETRIGGER", 214, 185, 1},
}};
// clang-format on

std::optional<std::size_t> index(std::string_view id) noexcept {
    // A plain scan in row order, so with duplicate ids the lower row wins. The result also indexes
    // Values: "tune" gives 0 and "ext_on" gives 16.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].id == id) return i;
    // Labels are not searched, so "TUNE" ends here although "tune" is found.
    return std::nullopt;
}

bool feedback_silent(const Values& values) noexcept {
    // Both rows are looked up once, on the first call. The results are dereferenced unchecked, so
    // these two ids must stay in the table.
    static const std::size_t on = *index("ext_on");
    static const std::size_t volume = *index("ext_volume");
    // Switch 0.5 with volume 0.01 gives false; switch 0.5 with volume 0 gives true. A NaN in
    // either value fails its comparison and so counts as silent.
    return !(values[on] >= 0.5 && values[volume] > 0.0);
}

} // namespace zt41_panel::controls
