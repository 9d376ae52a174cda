// Filter primitives on premultiplied float RGBA images covering the filter region.
#include "canvas/svg_filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

namespace canvas::svg {

namespace {

// A float image whose buffer comes from and goes back to a pool. Copies are
// explicit (`copy`): inputs are read by reference and results moved.
struct Img {
  FilterPool* pool = nullptr;
  int w = 0, h = 0;
  BlockVector<float> px;  // premultiplied r, g, b, a per pixel, 0..1
  bool linear = false;    // colour channels in linear light

  Img() = default;
  // A transparent image, or one with unspecified pixels (zero = false) that the caller overwrites.
  Img(FilterPool& p, int w_, int h_, bool lin, bool zero = true)
      : pool(&p), w(w_), h(h_), px(p.take(static_cast<std::size_t>(w_) * h_ * 4, zero)), linear(lin) {}
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img(Img&& o) noexcept : pool(o.pool), w(o.w), h(o.h), px(std::move(o.px)), linear(o.linear) { o.px = {}; }
  Img& operator=(Img&& o) noexcept {
    if (this != &o) {
      release();
      pool = o.pool;
      px = std::move(o.px);
      o.px = {};
      w = o.w;
      h = o.h;
      linear = o.linear;
    }
    return *this;
  }
  ~Img() { release(); }
  Img copy() const {
    Img c(*pool, w, h, linear, false);
    std::copy(px.begin(), px.end(), c.px.begin());
    return c;
  }
  void release() noexcept {
    if (pool != nullptr) pool->give(std::move(px));
    px = {};
  }
  float* at(int x, int y) { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
  const float* at(int x, int y) const { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
};

float to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
float to_srgb(float c) {
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Transfer curves sampled at 4096 steps and interpolated: exact to well under
// one 8-bit level, and far cheaper than pow per pixel.
constexpr int curve_steps = 4096;

struct Curve {
  std::array<float, curve_steps + 1> v{};
  float operator()(float x) const {
    if (!(x > 0)) return 0;
    if (x >= 1) return v[curve_steps];
    const float pos = x * curve_steps;
    const int i = static_cast<int>(pos);
    const float f = pos - static_cast<float>(i);
    return v[static_cast<std::size_t>(i)] + (v[static_cast<std::size_t>(i) + 1] - v[static_cast<std::size_t>(i)]) * f;
  }
};

const Curve& linear_curve() {
  static const Curve c = [] {
    Curve k;
    for (int i = 0; i <= curve_steps; ++i) k.v[static_cast<std::size_t>(i)] = to_linear(static_cast<float>(i) / curve_steps);
    return k;
  }();
  return c;
}

const Curve& srgb_curve() {
  static const Curve c = [] {
    Curve k;
    for (int i = 0; i <= curve_steps; ++i) k.v[static_cast<std::size_t>(i)] = to_srgb(static_cast<float>(i) / curve_steps);
    return k;
  }();
  return c;
}

// Converts colour channels between sRGB and linear light (unpremultiplied for
// the conversion, premultiplied again after).
void convert(Img& img, bool linear) {
  if (img.linear == linear) return;
  const Curve& curve = linear ? linear_curve() : srgb_curve();
  const std::size_t n = img.px.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const float a = img.px[i + 3];
    if (a <= 0) continue;
    for (int c = 0; c < 3; ++c) {
      float& p = img.px[i + static_cast<std::size_t>(c)];
      // Zero maps to zero both ways (black shadows are all zeros).
      if (p == 0) {
        p = 0;
        continue;
      }
      p = curve(std::clamp(p / a, 0.0f, 1.0f)) * a;
    }
  }
  img.linear = linear;
}

Img from_pixels(FilterPool& pool, const std::uint32_t* pixels, int w, int h, int stride, bool linear) {
  Img img(pool, w, h, false, false);
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* row = reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(pixels) +
                                                                      static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = row[x];
      float* p = img.at(x, y);
      p[0] = static_cast<float>((v >> 16) & 0xff) / 255.0f;
      p[1] = static_cast<float>((v >> 8) & 0xff) / 255.0f;
      p[2] = static_cast<float>(v & 0xff) / 255.0f;
      p[3] = static_cast<float>(v >> 24) / 255.0f;
    }
  }
  convert(img, linear);
  return img;
}

void to_pixels(Img& img, std::uint32_t* pixels, int stride) {
  convert(img, false);
  for (int y = 0; y < img.h; ++y) {
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(pixels) +
                                                          static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.w; ++x) {
      const float* p = img.at(x, y);
      auto byte = [](float v) -> std::uint32_t {
        if (!(v > 0)) return 0;
        if (v >= 1) return 255;
        return static_cast<std::uint32_t>(v * 255.0f + 0.5f);
      };
      const std::uint32_t a = byte(p[3]);
      row[x] = (a << 24) | (std::min(byte(p[0]), a) << 16) | (std::min(byte(p[1]), a) << 8) | std::min(byte(p[2]), a);
    }
  }
}

// Lines blurred side by side by box_lanes: one channel of `lanes` lines,
// element i of lane b at [i * lanes + b].
constexpr int lanes = 16;

// One box pass along each of `lanes` lines of n pixels: out[i] = mean of
// in[i - left .. i + right], outside pixels transparent, by a running sum.
// A lane's running sum is a chain of dependent additions; the lanes' chains
// go side by side. Each lane takes the same steps in the same order as a
// line done alone, so the floats do not depend on the grouping.
void box_lanes(const float* in, float* out, int n, int left, int right) {
  const float inv = 1.0f / static_cast<float>(left + right + 1);
  std::array<float, lanes> sum{};
  const auto at = [](int i) { return static_cast<std::size_t>(i) * lanes; };
  for (int j = 0; j <= right && j < n; ++j)
    for (int b = 0; b < lanes; ++b) sum[static_cast<std::size_t>(b)] += in[at(j) + static_cast<std::size_t>(b)];
  for (int i = 0; i < n; ++i) {
    for (int b = 0; b < lanes; ++b) out[at(i) + static_cast<std::size_t>(b)] = sum[static_cast<std::size_t>(b)] * inv;
    const int add = i + right + 1;
    const int sub = i - left;
    if (add < n)
      for (int b = 0; b < lanes; ++b) sum[static_cast<std::size_t>(b)] += in[at(add) + static_cast<std::size_t>(b)];
    if (sub >= 0)
      for (int b = 0; b < lanes; ++b) sum[static_cast<std::size_t>(b)] -= in[at(sub) + static_cast<std::size_t>(b)];
  }
}

// Exact Gaussian along a line (for small deviations).
void gauss_line(const float* in, float* out, int n, const std::vector<float>& k, const int* ch, int nch) {
  const int r = static_cast<int>(k.size()) - 1;
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < nch; ++m) {
      const int c = ch[m];
      float s = 0;
      for (int j = std::max(-r, -i); j <= r && i + j < n; ++j)
        s += k[static_cast<std::size_t>(std::abs(j))] * in[static_cast<std::size_t>(i + j) * 4 + static_cast<std::size_t>(c)];
      out[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c)] = s;
    }
  }
}

// The channels of the image that are not zero everywhere: their indices in
// ch, their count returned. One walk, stopping once every channel is seen.
int used_channels(const Img& img, int (&ch)[4]) {
  bool used[4] = {false, false, false, false};
  for (std::size_t i = 0; i < img.px.size() && !(used[0] && used[1] && used[2] && used[3]); i += 4)
    for (std::size_t c = 0; c < 4; ++c) used[c] = used[c] || img.px[i + c] != 0;
  int nch = 0;
  for (int c = 0; c < 4; ++c)
    if (used[c]) ch[nch++] = c;
  return nch;
}

// Blurs along one axis with deviation sd pixels: three box passes (the
// standard approximation) from sd = 2 up, an exact kernel below. Only the
// channels listed in ch (count nch) are touched.
void blur_axis(Img& img, double sd, bool horizontal, const int* ch, int nch) {
  if (!(sd > 0) || nch == 0) return;
  sd = std::min(sd, 1e6);  // wider than any layer already: keeps box sizes in range
  const int n = horizontal ? img.w : img.h;
  const int lines = horizontal ? img.h : img.w;
  const std::size_t step = horizontal ? 4 : static_cast<std::size_t>(img.w) * 4;
  auto line_ptr = [&](int l) {
    return horizontal ? img.px.data() + static_cast<std::size_t>(l) * img.w * 4
                      : img.px.data() + static_cast<std::size_t>(l) * 4;
  };
  if (sd < 2.0) {
    std::vector<float> a(static_cast<std::size_t>(n) * 4), b(a.size());
    auto gather = [&](int l) {
      const float* src = line_ptr(l);
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) a[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c)] = src[static_cast<std::size_t>(i) * step + static_cast<std::size_t>(c)];
    };
    auto scatter = [&](int l, const std::vector<float>& v) {
      float* dst = line_ptr(l);
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) dst[static_cast<std::size_t>(i) * step + static_cast<std::size_t>(c)] = v[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c)];
    };
    const int r = std::max(1, static_cast<int>(std::ceil(sd * 3)));
    std::vector<float> k(static_cast<std::size_t>(r) + 1);
    double total = 0;
    for (int i = 0; i <= r; ++i) {
      k[static_cast<std::size_t>(i)] = static_cast<float>(std::exp(-(i * i) / (2 * sd * sd)));
      total += (i == 0 ? 1 : 2) * k[static_cast<std::size_t>(i)];
    }
    for (float& v : k) v = static_cast<float>(v / total);
    for (int l = 0; l < lines; ++l) {
      gather(l);
      gauss_line(a.data(), b.data(), n, k, ch, nch);
      scatter(l, b);
    }
    return;
  }
  const int d = static_cast<int>(std::floor(sd * 3 * std::sqrt(2 * std::numbers::pi) / 4 + 0.5));
  // Box sizes: odd, three of size d; even, two boxes offset half a pixel each
  // way, then one of size d + 1.
  const int sides[3][2] = {{d / 2, d % 2 == 1 ? d / 2 : d / 2 - 1},
                           {d % 2 == 1 ? d / 2 : d / 2 - 1, d / 2},
                           {d / 2, d / 2}};
  // Each used channel of `lanes` lines at a time.
  // Lanes past the last line carry whatever the buffer held; they are never written back.
  BlockVector<float> p = img.pool->take(static_cast<std::size_t>(n) * lanes, false);
  BlockVector<float> q = img.pool->take(static_cast<std::size_t>(n) * lanes, false);
  for (int l0 = 0; l0 < lines; l0 += lanes) {
    const int count = std::min(lanes, lines - l0);
    for (int k = 0; k < nch; ++k) {
      const auto c = static_cast<std::size_t>(ch[k]);
      for (int b = 0; b < count; ++b) {
        const float* src = line_ptr(l0 + b) + c;
        for (int i = 0; i < n; ++i)
          p[static_cast<std::size_t>(i) * lanes + static_cast<std::size_t>(b)] = src[static_cast<std::size_t>(i) * step];
      }
      box_lanes(p.data(), q.data(), n, sides[0][0], sides[0][1]);
      box_lanes(q.data(), p.data(), n, sides[1][0], sides[1][1]);
      box_lanes(p.data(), q.data(), n, sides[2][0], sides[2][1]);
      for (int b = 0; b < count; ++b) {
        float* dst = line_ptr(l0 + b) + c;
        for (int i = 0; i < n; ++i)
          dst[static_cast<std::size_t>(i) * step] = q[static_cast<std::size_t>(i) * lanes + static_cast<std::size_t>(b)];
      }
    }
  }
  img.pool->give(std::move(p));
  img.pool->give(std::move(q));
}

void blur(Img& img, double sx, double sy) {
  // Channels that are zero everywhere (black shadows) stay zero through both
  // axes: they are found once and skipped.
  if (!(sx > 0) && !(sy > 0)) return;
  int ch[4];
  const int nch = used_channels(img, ch);
  blur_axis(img, sx, true, ch, nch);
  blur_axis(img, sy, false, ch, nch);
}

// Moves the image by (dx, dy) pixels with bilinear weights.
Img offset(const Img& in, double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return in.copy();
  Img out(*in.pool, in.w, in.h, in.linear);
  if (std::fabs(dx) > in.w + 1 || std::fabs(dy) > in.h + 1) return out;
  const int ix = static_cast<int>(std::floor(dx)), iy = static_cast<int>(std::floor(dy));
  const float fx = static_cast<float>(dx - ix), fy = static_cast<float>(dy - iy);
  const float wts[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      float* o = out.at(x, y);
      // Destination (x, y) takes source (x − dx, y − dy).
      const int sx0 = x - ix - 1, sy0 = y - iy - 1;
      const int xs[4] = {sx0 + 1, sx0, sx0 + 1, sx0};
      const int ys[4] = {sy0 + 1, sy0 + 1, sy0, sy0};
      for (int k = 0; k < 4; ++k) {
        if (wts[k] == 0 || xs[k] < 0 || ys[k] < 0 || xs[k] >= in.w || ys[k] >= in.h) continue;
        const float* s = in.at(xs[k], ys[k]);
        for (int c = 0; c < 4; ++c) o[c] += wts[k] * s[c];
      }
    }
  return out;
}

Img flood(FilterPool& pool, int w, int h, const Color& c, bool linear) {
  Img out(pool, w, h, linear, false);
  float rgb[3] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)};
  if (linear)
    for (float& v : rgb) v = to_linear(std::clamp(v, 0.0f, 1.0f));
  const float a = static_cast<float>(std::clamp(c.a, 0.0, 1.0));
  for (std::size_t i = 0; i < out.px.size(); i += 4) {
    out.px[i] = rgb[0] * a;
    out.px[i + 1] = rgb[1] * a;
    out.px[i + 2] = rgb[2] * a;
    out.px[i + 3] = a;
  }
  return out;
}

Img composite(const Img& a, const Img& b, const Primitive& p) {
  Img out(*a.pool, a.w, a.h, a.linear, false);
  // The operator is read once, not per pixel.
  enum class Op { Over, In, Out, Atop, Xor, Arithmetic };
  const Op op = p.op == "in"           ? Op::In
                : p.op == "out"        ? Op::Out
                : p.op == "atop"       ? Op::Atop
                : p.op == "xor"        ? Op::Xor
                : p.op == "arithmetic" ? Op::Arithmetic
                                       : Op::Over;
  for (std::size_t i = 0; i < out.px.size(); i += 4) {
    const float* s = &a.px[i];
    const float* d = &b.px[i];
    float* o = &out.px[i];
    const float sa = s[3], da = d[3];
    for (int c = 0; c < 4; ++c) {
      float v;
      switch (op) {
      case Op::In: v = s[c] * da; break;
      case Op::Out: v = s[c] * (1 - da); break;
      case Op::Atop: v = s[c] * da + d[c] * (1 - sa); break;
      case Op::Xor: v = s[c] * (1 - da) + d[c] * (1 - sa); break;
      case Op::Arithmetic:
        v = static_cast<float>(p.k1 * s[c] * d[c] + p.k2 * s[c] + p.k3 * d[c] + p.k4);
        v = std::clamp(v, 0.0f, 1.0f);
        break;
      case Op::Over:
      default: v = s[c] + d[c] * (1 - sa); break;
      }
      o[c] = v;
    }
    if (op == Op::Arithmetic)
      for (int c = 0; c < 3; ++c) o[c] = std::min(o[c], o[3]);
  }
  return out;
}

void over(Img& dst, const Img& src) {
  for (std::size_t i = 0; i < dst.px.size(); i += 4) {
    const float sa = src.px[i + 3];
    for (int c = 0; c < 4; ++c) dst.px[i + static_cast<std::size_t>(c)] = src.px[i + static_cast<std::size_t>(c)] + dst.px[i + static_cast<std::size_t>(c)] * (1 - sa);
  }
}

enum class Transfer { Identity, Table, Discrete, Linear, Gamma };

Transfer transfer_kind(const std::string& t) {
  return t == "table"      ? Transfer::Table
         : t == "discrete" ? Transfer::Discrete
         : t == "linear"   ? Transfer::Linear
         : t == "gamma"    ? Transfer::Gamma
                           : Transfer::Identity;
}

float transfer(const Primitive::Func& f, Transfer kind, float c) {
  if (kind == Transfer::Table || kind == Transfer::Discrete) {
    const std::size_t n = f.table.size();
    if (n == 0) return c;
    if (kind == Transfer::Table) {
      if (n == 1) return static_cast<float>(f.table[0]);
      const float pos = c * static_cast<float>(n - 1);
      const std::size_t k = std::min(static_cast<std::size_t>(std::max(pos, 0.0f)), n - 2);
      const float frac = pos - static_cast<float>(k);
      return static_cast<float>(f.table[k] + (f.table[k + 1] - f.table[k]) * frac);
    }
    const std::size_t k = std::min(static_cast<std::size_t>(std::max(c * static_cast<float>(n), 0.0f)), n - 1);
    return static_cast<float>(f.table[k]);
  }
  if (kind == Transfer::Linear) return static_cast<float>(f.slope * c + f.intercept);
  if (kind == Transfer::Gamma) return static_cast<float>(f.amplitude * std::pow(c, f.exponent) + f.offset);
  return c;
}

// v clamped to [0, 1]; NaN (a gamma's 0 × ∞) gives 0, so no later table index sees it.
float unit(float v) { return v > 0 ? std::min(v, 1.0f) : 0.0f; }

void component_transfer(Img& img, const Primitive& p) {
  // The function types are read once, not per pixel.
  const Transfer kinds[4] = {transfer_kind(p.funcs[0].type), transfer_kind(p.funcs[1].type),
                             transfer_kind(p.funcs[2].type), transfer_kind(p.funcs[3].type)};
  for (std::size_t i = 0; i < img.px.size(); i += 4) {
    float* q = &img.px[i];
    const float a = q[3];
    float u[4] = {a > 0 ? q[0] / a : 0, a > 0 ? q[1] / a : 0, a > 0 ? q[2] / a : 0, a};
    for (int c = 0; c < 4; ++c) u[c] = unit(transfer(p.funcs[c], kinds[c], unit(u[c])));
    q[0] = u[0] * u[3];
    q[1] = u[1] * u[3];
    q[2] = u[2] * u[3];
    q[3] = u[3];
  }
}

void color_matrix(Img& img, const Primitive& p) {
  double m[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  const std::string& t = p.matrix_type;
  if (t == "matrix") {
    if (p.values.size() == 20) std::copy(p.values.begin(), p.values.end(), m);
  } else if (t == "saturate") {
    const double s = p.values.empty() ? 1 : p.values[0];
    const double v[20] = {0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s, 0, 0,
                          0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s, 0, 0,
                          0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s, 0, 0,
                          0, 0, 0, 1, 0};
    std::copy(v, v + 20, m);
  } else if (t == "hueRotate") {
    const double a = (p.values.empty() ? 0 : p.values[0]) * std::numbers::pi / 180;
    const double c = std::cos(a), s = std::sin(a);
    const double v[20] = {0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928, 0, 0,
                          0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.140, 0.072 - c * 0.072 - s * 0.283, 0, 0,
                          0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072, 0, 0,
                          0, 0, 0, 1, 0};
    std::copy(v, v + 20, m);
  } else if (t == "luminanceToAlpha") {
    const double v[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.2125, 0.7154, 0.0721, 0, 0};
    std::copy(v, v + 20, m);
  }
  for (std::size_t i = 0; i < img.px.size(); i += 4) {
    float* q = &img.px[i];
    const float a = q[3];
    const double u[4] = {a > 0 ? q[0] / a : 0.0, a > 0 ? q[1] / a : 0.0, a > 0 ? q[2] / a : 0.0, a};
    double o[4];
    for (int r = 0; r < 4; ++r)
      o[r] = std::clamp(m[r * 5] * u[0] + m[r * 5 + 1] * u[1] + m[r * 5 + 2] * u[2] + m[r * 5 + 3] * u[3] + m[r * 5 + 4], 0.0, 1.0);
    q[0] = static_cast<float>(o[0] * o[3]);
    q[1] = static_cast<float>(o[1] * o[3]);
    q[2] = static_cast<float>(o[2] * o[3]);
    q[3] = static_cast<float>(o[3]);
  }
}

Img blend(const Img& a, const Img& b, const std::string& mode_name) {
  Img out(*a.pool, a.w, a.h, a.linear, false);
  // The mode is read once, not per pixel.
  enum class Mode { Normal, Multiply, Screen, Darken, Lighten };
  const Mode mode = mode_name == "multiply" ? Mode::Multiply
                    : mode_name == "screen" ? Mode::Screen
                    : mode_name == "darken" ? Mode::Darken
                    : mode_name == "lighten" ? Mode::Lighten
                                             : Mode::Normal;
  for (std::size_t i = 0; i < out.px.size(); i += 4) {
    const float* s = &a.px[i];
    const float* d = &b.px[i];
    float* o = &out.px[i];
    const float sa = s[3], da = d[3];
    for (int c = 0; c < 3; ++c) {
      const float cs = s[c], cd = d[c];
      float v;
      switch (mode) {
      case Mode::Multiply: v = cs * (1 - da) + cd * (1 - sa) + cs * cd; break;
      case Mode::Screen: v = cs + cd - cs * cd; break;
      case Mode::Darken: v = std::min(cs * da, cd * sa) + cs * (1 - da) + cd * (1 - sa); break;
      case Mode::Lighten: v = std::max(cs * da, cd * sa) + cs * (1 - da) + cd * (1 - sa); break;
      case Mode::Normal:
      default: v = cs + cd * (1 - sa); break;
      }
      o[c] = v;
    }
    o[3] = sa + da - sa * da;
  }
  return out;
}

Img alpha_only(const Img& in) {
  Img out(*in.pool, in.w, in.h, in.linear);
  for (std::size_t i = 0; i < in.px.size(); i += 4) out.px[i + 3] = in.px[i + 3];
  return out;
}

}  // namespace

BlockVector<float> FilterPool::take(std::size_t n, bool zero) {
  std::size_t best = free_.size();
  for (std::size_t i = 0; i < free_.size(); ++i)
    if (free_[i].capacity() >= n && (best == free_.size() || free_[i].capacity() < free_[best].capacity())) best = i;
  BlockVector<float> v;
  if (best < free_.size()) {
    v = std::move(free_[best]);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (zero) {
    v.assign(n, 0.0f);
  } else {
    v.resize(n);
  }
  return v;
}

void FilterPool::give(BlockVector<float>&& v) {
  if (v.capacity() == 0) return;
  if (free_.size() >= max_kept) {
    // Keep the larger ones.
    auto smallest = std::min_element(free_.begin(), free_.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < v.capacity()) *smallest = std::move(v);
    return;
  }
  free_.push_back(std::move(v));
}

void run_filter(const Filter& filter, std::uint32_t* pixels, int w, int h, int stride, const FilterScale& scale,
                FilterPool& pool) {
  if (w <= 0 || h <= 0 || filter.primitives.empty()) return;  // no primitives: the source stands
  Img source = from_pixels(pool, pixels, w, h, stride, filter.primitives.front().linear_rgb);
  Img source_alpha;  // made when first asked for
  std::map<std::string, Img, std::less<>> results;
  Img last_own;        // the previous result when it has no name
  Img* last = nullptr;  // the previous result; null before the first primitive (the source)

  // An input read by reference when it is already in the colour space asked
  // for; otherwise a converted copy held here.
  struct Input {
    const Img* ref = nullptr;
    Img held;
    const Img& get() const { return ref != nullptr ? *ref : held; }
  };
  auto input = [&](const std::string& name, bool linear) {
    Input in;
    const Img* img = nullptr;
    if (name == "SourceGraphic") {
      img = &source;
    } else if (name == "SourceAlpha") {
      if (source_alpha.px.empty()) source_alpha = alpha_only(source);
      img = &source_alpha;
    } else if (name.empty()) {
      img = last != nullptr ? last : &source;
    } else if (auto it = results.find(name); it != results.end()) {
      img = &it->second;
    } else if (name == "BackgroundImage" || name == "BackgroundAlpha" || name == "FillPaint" ||
               name == "StrokePaint") {
      in.held = Img(pool, w, h, linear);  // not available: transparent
      return in;
    } else {
      img = last != nullptr ? last : &source;  // an unknown reference reads the previous result
    }
    if (img->linear == linear) {
      in.ref = img;
    } else {
      in.held = img->copy();
      convert(in.held, linear);
    }
    return in;
  };
  // An input the primitive changes in place: the previous unnamed result is
  // taken over, anything else copied.
  auto own_input = [&](const std::string& name, bool linear) {
    Input in = input(name, linear);
    if (in.ref == nullptr) return std::move(in.held);
    if (in.ref == &last_own) return std::move(last_own);
    return in.ref->copy();
  };
  for (const Primitive& p : filter.primitives) {
    const bool lin = p.linear_rgb;
    Img out;
    switch (p.type) {
      case Primitive::Type::Blur:
        out = own_input(p.in, lin);
        blur(out, p.sx * scale.sx, p.sy * scale.sy);
        break;
      case Primitive::Type::Offset: {
        const Point v = scale.to_pixels.apply_vector({p.dx, p.dy});
        out = offset(input(p.in, lin).get(), v.x, v.y);
        break;
      }
      case Primitive::Type::Flood:
        out = flood(pool, w, h, p.color, lin);
        break;
      case Primitive::Type::Composite:
        out = composite(input(p.in, lin).get(), input(p.in2, lin).get(), p);
        break;
      case Primitive::Type::Merge:
        out = Img(pool, w, h, lin);
        for (const std::string& m : p.merge_inputs) over(out, input(m, lin).get());
        break;
      case Primitive::Type::ComponentTransfer:
        out = own_input(p.in, lin);
        component_transfer(out, p);
        break;
      case Primitive::Type::ColorMatrix:
        out = own_input(p.in, lin);
        color_matrix(out, p);
        break;
      case Primitive::Type::Blend:
        out = blend(input(p.in, lin).get(), input(p.in2, lin).get(), p.op);
        break;
      case Primitive::Type::DropShadow: {
        const Input in = input(p.in, lin);
        Img shadow = alpha_only(in.get());
        blur(shadow, p.sx * scale.sx, p.sy * scale.sy);
        const Point v = scale.to_pixels.apply_vector({p.dx, p.dy});
        shadow = offset(shadow, v.x, v.y);
        Primitive in_op;
        in_op.op = "in";
        out = composite(flood(pool, w, h, p.color, lin), shadow, in_op);
        over(out, in.get());
        break;
      }
      case Primitive::Type::Unknown:
        out = own_input(p.in, lin);
        break;
    }
    if (p.result.empty()) {
      last_own = std::move(out);
      last = &last_own;
    } else {
      last = &results.insert_or_assign(p.result, std::move(out)).first->second;
      last_own.release();
    }
  }
  to_pixels(*last, pixels, stride);
}

}  // namespace canvas::svg
