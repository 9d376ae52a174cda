#!/usr/bin/env python3
"""Writes src/zt41/vco_shape.inc: the oscillator's ramp-to-triangle fold.

The triangle is the ramp node voltage folded through a wave-shaping stage whose
transfer curve was measured at a few voltages only. The 891 entries (ramp node
voltage -4.6 V .. 4.3 V in steps of 0.01 V) are filled by a monotone piecewise
cubic Hermite interpolant (Fritsch-Carlson slopes with harmonic-mean weights for
uneven spacing, one-sided three-point end slopes limited to the data's shape),
with the slopes on the rising side adjusted so that the curve bends one way
only there (the rows rise ever more steeply towards the straight upper
branch), and except on the falling side of the minimum: there the rows lie on one straight
line up to the last row before the minimum, and the stretch from that row to
the minimum is that line continued and then bent by a parabola whose slope
reaches zero exactly at the minimum (a cubic through the same ends would swing
steeper than the line). The slope is zero at the measured minimum, so the curve
falls monotonically to that row, rises monotonically after it, is continuous in
value and slope, and passes through every measured row exactly.

Usage: gen_vco_shape.py [output path]  (default: the source tree's file)
"""
import os
import sys

# (ramp node voltage in volts, triangle output in volts): the measured rows.
ROWS = [
    (-4.6, 2.090265),
    (-4.1, 1.64134),
    (-3.1, 0.743057),
    (-2.1, -0.155574),
    (-1.1, -1.05435),
    (-0.2, -1.86324),
    (-0.04, -1.985863),
    (0.0, -1.976304),
    (0.4, -1.668029),
    (1.4, -0.785408),
    (2.4, 0.113679),
    (3.4, 1.017417),
    (4.3, 1.832766),
]
V0 = -4.6
STEP = 0.01
ENTRIES = 891


def sign(v):
    return (v > 0) - (v < 0)


def slopes(xs, ys):
    n = len(xs)
    h = [xs[k + 1] - xs[k] for k in range(n - 1)]
    d = [(ys[k + 1] - ys[k]) / h[k] for k in range(n - 1)]
    m = [0.0] * n
    for k in range(1, n - 1):
        if d[k - 1] == 0.0 or d[k] == 0.0 or sign(d[k - 1]) != sign(d[k]):
            m[k] = 0.0
        else:
            w1 = 2.0 * h[k] + h[k - 1]
            w2 = h[k] + 2.0 * h[k - 1]
            m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k])

    def end(h0, h1, d0, d1):
        s = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
        if sign(s) != sign(d0):
            return 0.0
        if sign(d0) != sign(d1) and abs(s) > abs(3.0 * d0):
            return 3.0 * d0
        return s

    m[0] = end(h[0], h[1], d[0], d[1])
    m[-1] = end(h[-1], h[-2], d[-1], d[-2])
    return m


def pchip(xs, ys, m, x):
    k = 0
    while k < len(xs) - 2 and x > xs[k + 1]:
        k += 1
    h = xs[k + 1] - xs[k]
    t = (x - xs[k]) / h
    t2, t3 = t * t, t * t * t
    return ((2 * t3 - 3 * t2 + 1) * ys[k] + (t3 - 2 * t2 + t) * h * m[k]
            + (-2 * t3 + 3 * t2) * ys[k + 1] + (t3 - t2) * h * m[k + 1])


def convex_slopes(xs, ys, m, first):
    """Adjusts the knot slopes m[first+1:] of a rising, convex run of rows so
    that the slope of every cubic piece grows monotonically across it: the
    curve then bends one way only and no piece swings steeper than the rows
    beside it. Each piece k with secant d needs 2 m[k] + m[k+1] <= 3 d and
    m[k] + 2 m[k+1] >= 3 d; the slopes are clamped into the interval their two
    pieces allow, sweep after sweep, until nothing moves."""
    n = len(xs)
    d = [(ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]) for k in range(n - 1)]
    for _ in range(1000):
        moved = 0.0
        for k in range(first + 1, n):
            lo, hi = [], []
            lo.append((3.0 * d[k - 1] - m[k - 1]) / 2.0)
            hi.append(3.0 * d[k - 1] - 2.0 * m[k - 1])
            if k < n - 1:
                hi.append((3.0 * d[k] - m[k + 1]) / 2.0)
                lo.append(3.0 * d[k] - 2.0 * m[k + 1])
            a, b = max(lo), min(hi)
            new = min(max(m[k], a), b) if a <= b else (a + b) / 2.0
            moved = max(moved, abs(new - m[k]))
            m[k] = new
        if moved < 1e-15:
            break
    return m


def corner(xa, ya, xm, ym, s, x):
    """The line of slope s from (xa, ya), bent by a parabola into (xm, ym)
    with zero slope there."""
    h = xm - xa
    p = 2.0 * (h - (ym - ya) / s)  # length of the parabolic part
    assert 0.0 < p <= h, "the minimum row cannot be reached from the line"
    x1 = xm - p
    if x <= x1:
        return ya + s * (x - xa)
    u = x - x1
    return ya + s * (x1 - xa) + s * u - s * u * u / (2.0 * p)


def table():
    xs = [r[0] for r in ROWS]
    ys = [r[1] for r in ROWS]
    m = slopes(xs, ys)
    lowest = min(range(len(ys)), key=lambda k: ys[k])
    a = lowest - 1  # last row on the falling line
    s = (ys[a] - ys[a - 1]) / (xs[a] - xs[a - 1])
    m[a] = s
    convex_slopes(xs, ys, m, lowest)
    rows = {round((x - V0) / STEP): y for x, y in ROWS}
    out = []
    for i in range(ENTRIES):
        v = V0 + i * STEP
        if i in rows:
            out.append(rows[i])  # measured rows are written exactly
        elif xs[a] < v < xs[lowest]:
            out.append(corner(xs[a], ys[a], xs[lowest], ys[lowest], s, v))
        else:
            out.append(pchip(xs, ys, m, v))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "..", "src", "zt41", "vco_shape.inc")
    values = table()
    lines = [
        "// Generated by tools/gen-vco-shape/gen_vco_shape.py: do not edit.",
        "// The ramp-to-triangle fold: measured rows joined by a monotone piecewise",
        "// cubic. Entry i is the triangle output (V) at ramp node voltage",
        "// -4.6 + 0.01 i V. Included inside namespace zt41::vco.",
        "",
        "const std::array<double, SHAPE_SIZE> VCO_SHAPE{{",
    ]
    for i in range(0, len(values), 4):
        lines.append("    " + " ".join(repr(v) + "," for v in values[i:i + 4]))
    lines.append("}};")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
