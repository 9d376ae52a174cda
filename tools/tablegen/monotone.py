"""Monotone piecewise cubic Hermite interpolation for the table generators.

Measured rows are joined by cubic pieces whose knot slopes follow
Fritsch-Carlson (harmonic-mean weights for uneven spacing; zero at a local
extremum), with one-sided three-point end slopes limited to the data's shape.
The curve passes through every row exactly, has a continuous slope and never
overshoots between two rows.

Also the generators' common output: C++ array initialisers and the generated
file, written to the path given as the first argument or into src/zt41.
"""
import os
import sys


def sign(v):
    return (v > 0) - (v < 0)


def slopes(xs, ys, fixed=None):
    """Knot slopes at xs (dy/dx). fixed maps a row index to a known slope,
    which must keep both neighbouring pieces monotone."""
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
    for k, s in (fixed or {}).items():
        assert 0 < k < n - 1
        for dd in (d[k - 1], d[k]):
            assert sign(s) == sign(dd) and abs(s / dd) <= 3.0, (k, s, dd)
        m[k] = s
    return m


def piece(y0, y1, m0, m1, h, s):
    """The cubic piece of width h between (y0, slope m0) and (y1, slope m1)
    at the fraction s (0..1) of its width."""
    h00 = (1 + 2 * s) * (1 - s) ** 2
    h10 = s * (1 - s) ** 2
    h01 = s * s * (3 - 2 * s)
    h11 = s * s * (s - 1)
    return h00 * y0 + h10 * h * m0 + h01 * y1 + h11 * h * m1


def at(xs, ys, m, x):
    """The interpolant at x (within [xs[0], xs[-1]]); rows come back exactly."""
    for k in range(len(xs) - 1):
        if x == xs[k]:
            return ys[k]
        if x == xs[k + 1]:
            return ys[k + 1]
        if xs[k] < x < xs[k + 1]:
            h = xs[k + 1] - xs[k]
            return piece(ys[k], ys[k + 1], m[k], m[k + 1], h, (x - xs[k]) / h)
    raise ValueError(x)


def on_grid(entries, xs, ys, m, count):
    """The interpolant at grid entries 0 .. count-1 for rows sitting at the
    increasing integer entries `entries` (covering the grid) with positions xs
    (the units of the slopes m). The fraction within a piece is taken from the
    entries; rows come back exactly."""
    out = []
    k = 0
    for i in range(count):
        while entries[k + 1] < i:
            k += 1
        if i == entries[k]:
            out.append(ys[k])
        elif i == entries[k + 1]:
            out.append(ys[k + 1])
        else:
            s = (i - entries[k]) / (entries[k + 1] - entries[k])
            out.append(piece(ys[k], ys[k + 1], m[k], m[k + 1], xs[k + 1] - xs[k], s))
    return out


def array_lines(values, per_line=4):
    """C++ initialiser lines, per_line values each, every value in Python's
    shortest round-trip form."""
    return ["    " + " ".join(repr(v) + "," for v in values[i:i + per_line])
            for i in range(0, len(values), per_line)]


def cpp_array(name, values, comment):
    """Lines of a comment and an inline constexpr std::array<double, N>."""
    return ([f"// {comment}",
             f"inline constexpr std::array<double, {len(values)}> {name}{{{{"]
            + array_lines(values) + ["}};"])


def write_source(name, lines):
    """Writes the lines (newline-terminated) to the first command-line
    argument when given, else to src/zt41/<name> in the source tree."""
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "zt41", name)
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
