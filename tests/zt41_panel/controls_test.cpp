/*
 * Pins the panel's control table to the printed face and checks two helpers that work with it. The
 * expected rows are walked in step with the real table, so a control must match in content and
 * also stand at the same position, and its id must look up to that position. Ids that are not in
 * the table have to yield no row at all. The feedback rule is then tried on value sets filled
 * through the same lookup. A control added, moved or reordered in the table therefore needs the
 * same change in the expected list.
 */
#include <gtest/gtest.h>

#include "zt41_panel/controls.hpp"

namespace {

using zt41_panel::controls::Kind;

// The face's controls as drawn on the printed layout: id, label, kind, style,
// flag, box, and the centre on the face (part origin included).
struct Expected {
    // Labels may repeat, as with the two GLIDE rows, so the id is what tells controls apart.
    const char* id;
    const char* label;
    Kind kind;
    int style, flag;
    // Knobs and rotaries have no box and carry 0 for both sizes. For a wheel, w is its travel in
    // degrees: the pitch wheel's 70 lets it turn 35 to either side of the middle.
    double w, h, face_x, face_y;
};

// clang-format off
const Expected kFace[] = {
    {"tune", "TUNE", Kind::Knob, 1, 0, 0, 0, 229, 403},
    {"osc_mod", "OSCILLATOR MODULATION", Kind::Rocker, 1, 0, 108, 50, 444, 399},
    {"glide", "GLIDE", Kind::Knob, 0, 0, 0, 0, 126, 610},
    {"mod_mix", "MODULATION MIX", Kind::Knob, 5, 0, 0, 0, 332, 610},
    {"osc1_range", "OSCILLATOR-1 RANGE", Kind::Rotary, 0, 0, 0, 0, 617, 293},
    {"osc2_range", "OSCILLATOR-2 RANGE", Kind::Rotary, 0, 0, 0, 0, 617, 500},
    {"osc3_range", "OSCILLATOR-3 RANGE", Kind::Rotary, 0, 0, 0, 0, 617, 706},
    {"osc2_frequency", "OSCILLATOR-2 FREQUENCY", Kind::Knob, 3, 1, 0, 0, 820, 503},
    {"osc3_frequency", "OSCILLATOR-3 FREQUENCY", Kind::Knob, 3, 1, 0, 0, 820, 711},
    {"osc1_waveform", "OSCILLATOR-1 WAVEFORM", Kind::Rotary, 1, 0, 0, 0, 1021, 293},
    {"osc2_waveform", "OSCILLATOR-2 WAVEFORM", Kind::Rotary, 1, 0, 0, 0, 1021, 500},
    {"osc3_waveform", "OSCILLATOR-3 WAVEFORM", Kind::Rotary, 2, 0, 0, 0, 1021, 706},
    {"osc3_control", "OSC. 3 CONTROL", Kind::Rocker, 1, 1, 55, 111, 480, 715},
    {"osc1_volume", "OSCILLATOR-1 VOLUME", Kind::Knob, 0, 0, 0, 0, 1220, 300},
    {"osc1_on", "OSCILLATOR-1 ON", Kind::Rocker, 0, 0, 108, 50, 1419, 300},
    {"ext_volume", "EXTERNAL INPUT VOLUME", Kind::Knob, 0, 0, 0, 0, 1621, 404},
    {"ext_on", "EXTERNAL INPUT ON", Kind::Rocker, 0, 0, 108, 50, 1419, 404},
    {"osc2_volume", "OSCILLATOR-2 VOLUME", Kind::Knob, 0, 0, 0, 0, 1220, 507},
    {"osc2_on", "OSCILLATOR-2 ON", Kind::Rocker, 0, 0, 108, 50, 1419, 507},
    {"noise_volume", "NOISE VOLUME", Kind::Knob, 0, 0, 0, 0, 1621, 611},
    {"noise_on", "NOISE ON", Kind::Rocker, 0, 0, 108, 50, 1419, 611},
    {"osc3_volume", "OSCILLATOR-3 VOLUME", Kind::Knob, 0, 0, 0, 0, 1220, 713},
    {"osc3_on", "OSCILLATOR-3 ON", Kind::Rocker, 0, 0, 108, 50, 1419, 713},
    {"noise_type", "NOISE (WHITE or PINK)", Kind::Rocker, 0, 2, 44, 114, 1766, 611},
    {"filter_mode", "FILTER MODE (LO or HI)", Kind::Rocker, 1, 0, 108, 48, 1907, 299},
    {"filter_mod", "FILTER MODULATION", Kind::Rocker, 1, 0, 108, 50, 1907, 421},
    {"keyboard_control_1", "KEYBOARD CONTROL 1", Kind::Rocker, 1, 0, 108, 48, 1907, 516},
    {"keyboard_control_2", "KEYBOARD CONTROL 2", Kind::Rocker, 1, 0, 108, 48, 1907, 616},
    {"cutoff", "CUTOFF FREQUENCY", Kind::Knob, 2, 0, 0, 0, 2081, 300},
    {"emphasis", "EMPHASIS", Kind::Knob, 0, 0, 0, 0, 2281, 300},
    {"contour_amount", "AMOUNT OF CONTOUR", Kind::Knob, 0, 0, 0, 0, 2483, 300},
    {"filter_attack", "FILTER CONTOUR ATTACK TIME", Kind::Knob, 4, 0, 0, 0, 2080, 488},
    {"filter_decay", "FILTER CONTOUR DECAY TIME", Kind::Knob, 4, 0, 0, 0, 2281, 488},
    {"filter_sustain", "FILTER CONTOUR SUSTAIN LEVEL", Kind::Knob, 0, 0, 0, 0, 2483, 488},
    {"loudness_attack", "LOUDNESS CONTOUR ATTACK TIME", Kind::Knob, 4, 0, 0, 0, 2080, 709},
    {"loudness_decay", "LOUDNESS CONTOUR DECAY TIME", Kind::Knob, 4, 0, 0, 0, 2281, 709},
    {"loudness_sustain", "LOUDNESS CONTOUR SUSTAIN LEVEL", Kind::Knob, 0, 0, 0, 0, 2483, 709},
    {"volume", "MAIN OUTPUT VOLUME", Kind::Knob, 0, 0, 0, 0, 2680, 297},
    {"main_output", "MAIN OUTPUT", Kind::Rocker, 0, 0, 110, 48, 2853, 295},
    {"a440", "A-440", Kind::Rocker, 0, 0, 112, 50, 2682, 505},
    {"feedback", "FEEDBACK (the phones' VOLUME: the output into EXTERNAL INPUT)", Kind::Knob, 0, 0, 0, 0, 2680, 710},
    {"quality", "QUALITY (ULTRA, HI or LO)", Kind::Lever, 0, 0, 50, 485.0 / 6, 3023, 396},
    {"glide_on", "GLIDE", Kind::Rocker, 3, 0, 82, 38, 256, 1268},
    {"decay_on", "DECAY", Kind::Rocker, 3, 0, 82, 38, 256, 1348},
    {"pitch_wheel", "PITCH", Kind::Wheel, 0, 1, 70, 0, 124, 1543},
    {"mod_wheel", "MODULATION", Kind::Wheel, 1, 0, 76, 0, 246, 1543},
    {"voices", "VOICES", Kind::Knob, 6, 0, 0, 0, 589, 1377},
    {"entropy", "ENTROPY", Kind::Knob, 0, 0, 0, 0, 589, 1601},
    {"spread", "WIDTH", Kind::Knob, 0, 0, 0, 0, 1159, 1377},
    {"double", "DETUNE (DOUBLE)", Kind::Knob, 7, 0, 0, 0, 2019, 1377},
    {"drive", "DRIVE", Kind::Knob, 8, 0, 0, 0, 2641, 1377},
    {"level", "LEVEL", Kind::Knob, 9, 0, 0, 0, 2641, 1601},
    {"inner", "INNER", Kind::Knob, 0, 0, 0, 0, 1589, 1377},
    {"note_priority", "NOTE PRIORITY (LOW, LAST or HIGH)", Kind::Lever, 1, 0, 485.0 / 6, 50, 256, 1098},
    {"retrigger", "RETRIGGER", Kind::Rocker, 3, 0, 82, 38, 256, 1188},
};
// clang-format on

TEST(ControlTable, RowsMatchTheFaceAndLookUpByTheirIds) {
    namespace c = zt41_panel::controls;
    // ASSERT ends the test on a size mismatch; going on would let the loop read past the end of
    // kFace if the table were longer.
    ASSERT_EQ(std::size(kFace), c::table.size());
    for (std::size_t i = 0; i < c::table.size(); ++i) {
        const c::Control& row = c::table[i];
        const Expected& e = kFace[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(row.id, e.id);
        EXPECT_EQ(row.label, e.label);
        EXPECT_EQ(row.kind, e.kind);
        EXPECT_EQ(row.style, e.style);
        EXPECT_EQ(row.flag, e.flag);
        // The tolerant comparison suits sizes such as 485.0 / 6, which have no exact binary form.
        EXPECT_DOUBLE_EQ(row.w, e.w);
        EXPECT_DOUBLE_EQ(row.h, e.h);
        EXPECT_DOUBLE_EQ(row.centre().x, e.face_x);
        EXPECT_DOUBLE_EQ(row.centre().y, e.face_y);
        // An id used twice fails here, since the lookup can return only one position for it.
        EXPECT_EQ(c::index(e.id), i);
    }
}

TEST(ControlTable, UnknownIdsHaveNoRow) {
    namespace c = zt41_panel::controls;
    // Near misses make sure that the whole id is compared: a capital, a trailing space or a
    // missing last letter must not find the row it resembles.
    for (const char* id : {"", "bypass", "poly", "Tune", "tune ", "osc1_rang"}) EXPECT_EQ(c::index(id), std::nullopt) << id;
}

TEST(ControlTable, FeedbackIsSilentUnlessTheExternalInputIsOnWithVolume) {
    namespace c = zt41_panel::controls;
    struct Case {
        double on, volume;
        bool silent;
    };
    // The switch counts as on from 0.5, with 0.49 still off, while the volume needs only to be
    // above zero: 1e-9 is enough. Both conditions must hold, so full volume with the switch off
    // stays silent.
    const Case cases[] = {{0.0, 1.0, true},  {0.49, 1.0, true}, {0.5, 0.0, true},
                          {1.0, 0.0, true},  {0.5, 1e-9, false}, {1.0, 0.7, false}};
    for (const Case& k : cases) {
        // Each case starts from a fresh set, so nothing carries over from the one before, and only
        // the two rows the rule is tested on are filled.
        c::Values v{};
        v[*c::index("ext_on")] = k.on;
        v[*c::index("ext_volume")] = k.volume;
        EXPECT_EQ(c::feedback_silent(v), k.silent) << k.on << " " << k.volume;
    }
}

} // namespace
