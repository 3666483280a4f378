#!/usr/bin/python3
# Where a mix's incoming song lands as the room heard it. The room's recording (16-bit stereo:
# left the host's speaker, right the member's) holds, on each channel, the outgoing click track
# (clicks of OUT Hz on every beat) and then the incoming one (clicks of IN Hz). From the
# outgoing clicks before the cut the outgoing song's beat grid is fitted; its beat nearest to the
# expected bar instant is the bar line as that speaker played the outgoing song. Printed per
# channel: the incoming song's first click less that bar line, and the median of its first eight
# clicks less the outgoing grid's beats they fall on (ms), or "nan nan" when a channel did not
# sound both tracks.
#
# usage: djcut.py RECORDING RATE FROM_SEC DUR_SEC BAR_SEC OUT_HZ IN_HZ BEAT_MS
#   BAR_SEC: where the bar line should lie, in seconds from FROM_SEC (within a quarter beat).
import sys

import numpy as np

CLICK_S = 0.010  # every click is a 10 ms tone burst


def burst_level(x, rate, hz):
    # The tone's level over each 10 ms window starting at each sample: a click's window peaks
    # where the window holds all of it.
    n = int(round(CLICK_S * rate))
    k = np.arange(n)
    tone = np.exp(-2j * np.pi * hz * k / rate)
    size = 1
    while size < len(x) + n:
        size *= 2
    conv = np.fft.ifft(np.fft.fft(x, size) * np.fft.fft(tone[::-1], size))
    return np.abs(conv[n - 1:n - 1 + len(x) - n + 1])


def clicks(x, rate, hz, beat_s):
    # The start times (s) of that tone's clicks: the peaks above a quarter of the loudest (a
    # click the player brings in quieter still counts; the other tone's splatter stays far
    # below), at least half a beat apart, each refined to a fraction of a sample by a parabola
    # through its top.
    level = burst_level(x, rate, hz)
    if len(level) == 0 or level.max() <= 0:
        return []
    above = level >= 0.25 * level.max()
    out = []
    i = 0
    gap = int(beat_s / 2 * rate)
    while i < len(level):
        if not above[i]:
            i += 1
            continue
        j = i
        while j < len(level) and above[j]:
            j += 1
        top = i + int(np.argmax(level[i:j]))
        frac = 0.0
        if 0 < top < len(level) - 1:
            a, b, c = level[top - 1], level[top], level[top + 1]
            d = a - 2 * b + c
            if d != 0:
                frac = 0.5 * (a - c) / d
        out.append((top + frac) / rate)
        i = max(j, top + gap)
    return out


def channel(x, rate, bar_s, out_hz, in_hz, beat_s):
    outs = [t for t in clicks(x, rate, out_hz, beat_s) if t < bar_s - beat_s / 2]
    ins = [t for t in clicks(x, rate, in_hz, beat_s) if t > bar_s - beat_s / 2]
    if len(outs) < 4 or not ins:
        return float('nan'), float('nan')
    first = outs[0]
    phase = float(np.median([t - beat_s * round((t - first) / beat_s) for t in outs]))
    bar = phase + beat_s * round((bar_s - phase) / beat_s)
    grid = [t - (phase + beat_s * round((t - phase) / beat_s)) for t in ins[:8]]
    return (ins[0] - bar) * 1000, float(np.median(grid)) * 1000


def main():
    path, rate, from_s, dur_s, bar_s, out_hz, in_hz, beat_ms = sys.argv[1:9]
    rate = int(rate)
    raw = np.fromfile(path, dtype='<i2')
    raw = raw[:len(raw) // 2 * 2].reshape(-1, 2).astype(np.float64)
    a = int(float(from_s) * rate)
    b = a + int(float(dur_s) * rate)
    part = raw[max(0, a):b]
    row = []
    for ch in (0, 1):
        first, grid = channel(part[:, ch], rate, float(bar_s), float(out_hz), float(in_hz),
                              float(beat_ms) / 1000)
        row += ['%.3f' % first, '%.3f' % grid]
    print(' '.join(row))


main()
