#pragma once
// Shapes and pictures drawn onto pictures: rounded rectangles filled with a
// colour or with a picture, pictures placed or resampled at the current scale.
// Pixel sizes and positions are single precision, pixels of the target.
#include <cstdint>
#include <optional>

#include "canvas/draw.hpp"
#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"

namespace kelmer_materials {

// A rounded rectangle: radius min(r, w/2, h/2), starting at (x + r, y) and
// running clockwise, one cubic per corner (control points 0.5522848 r from
// the corner's ends). None for a rectangle without area or with a non-finite
// input.
std::optional<canvas::Path> rounded_rect(float x, float y, float w, float h, float r);

// Fills a path (anti-aliased, source-over, non-zero) with a colour word
// 0xBBGGRR (red in the low byte, top byte ignored) at alpha
// round(opacity * 255) clamped to 0..255. Nothing for no path.
void fill(canvas::Picture& picture, const std::optional<canvas::Path>& path, std::uint32_t colour,
          float opacity);

// Fills the rounded rectangle (x, y, w, h, radius in units, times scale) with
// the pane picture scaled uniformly to cover it and centred on it (bicubic
// filtering, edges padded).
void glass(canvas::Picture& picture, const canvas::Picture& pane, float x, float y, float w,
           float h, float scale, float radius);

// How `place` draws a picture.
struct PicturePaint {
    float opacity = 1.0f;
    canvas::Blend blend = canvas::Blend::SourceOver;
    canvas::Filter filter = canvas::Filter::Nearest;
};

// Draws source unscaled with its centre at (x, y) * scale.
void place(canvas::Picture& picture, const canvas::Picture& source, const PicturePaint& paint,
           float scale, float x, float y);

// Resamples source to w x h units at the scale (each side at least one pixel)
// and draws it, bilinear and source-over, centred on (x, y) * scale.
void sprite(canvas::Picture& picture, const canvas::Picture& source, float scale, float x, float y,
            float w, float h);

// A new picture of width x height pixels: halved (bilinear) while both sides
// are at least twice the target, then drawn to size with bicubic filtering.
// A zero size is a broken invariant: stops with "a picture of at least a pixel".
canvas::Picture resample(const canvas::Picture& picture, std::uint32_t width, std::uint32_t height);

// A new picture round(factor * width) wide, stretched by repeating the middle
// column. An empty result or source stops with "a cap".
canvas::Picture widened(const canvas::Picture& picture, double factor);

} // namespace kelmer_materials
