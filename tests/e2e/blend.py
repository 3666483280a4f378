#!/usr/bin/python3
# A mix's blend as the room heard it. Each song is a steady tone with a click on every beat: the
# outgoing one OUT_HZ with clicks of OUT_CLICK Hz, the incoming one IN_HZ with clicks of
# IN_CLICK Hz. Per channel of the room's recording (left the host's speaker, right the member's):
# the bar line as that speaker played the outgoing song (its clicks' grid, nearest the expected
# bar); the incoming clicks' distance from the beats of a grid through that bar line (ms: where
# the incoming song's first beat fell); the incoming tone's loudest level before the bar line
# (dB of its full level, as a tone: what a click spreads there does not count); the instant the
# two tones were equally loud, each against its own full level, less the bar line and half the
# blend (ms); and the outgoing tone's level then (dB).
# "nan" where a channel did not sound both songs. Last, for each channel, where before the bar
# line its incoming tone was loudest (ms from the bar line), then for each where its outgoing bar
# line lay against BAR_SEC (ms).
#
# usage: blend.py RECORDING RATE FROM_SEC DUR_SEC BAR_SEC BLEND_MS BEAT_MS OUT_HZ OUT_CLICK IN_HZ IN_CLICK
#   BAR_SEC: where the bar line should lie, in seconds from FROM_SEC (within a quarter beat).
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clicks import bar_line, clicks, off_grid  # noqa: E402

HOP_S = 0.001
WIN_S = 0.040  # a Hann window this long keeps the other tone and the clicks far below


def envelope(x, rate, hz):
    # The tone's amplitude every HOP_S, each the Hann-weighted mean around its instant.
    n = int(WIN_S * rate)
    w = np.hanning(n)
    w /= w.sum()
    t = np.arange(len(x)) / rate
    z = x * np.exp(-2j * np.pi * hz * t)
    size = 1
    while size < len(x) + n:
        size *= 2
    conv = np.fft.ifft(np.fft.fft(z, size) * np.fft.fft(w, size))[n // 2:n // 2 + len(x)]
    hop = int(HOP_S * rate)
    return 2 * np.abs(conv[::hop]), HOP_S


def level_db(v):
    return 20 * np.log10(max(v, 1e-9))


def channel(x, rate, bar_s, blend_s, beat_s, out_hz, out_click, in_hz, in_click):
    nan = [float('nan')] * 4
    outs = [t for t in clicks(x, rate, out_click, beat_s) if t < bar_s - beat_s / 2]
    ins = [t for t in clicks(x, rate, in_click, beat_s) if t > bar_s - beat_s / 2]
    if len(outs) < 4 or len(ins) < 4:
        return nan
    bar = bar_line(outs, bar_s, beat_s)
    channel.bar_off = bar - bar_s
    first = off_grid(ins[:8], bar, beat_s) * 1000
    eo, hop = envelope(x, rate, out_hz)
    ei, _ = envelope(x, rate, in_hz)
    at = lambda s: min(len(eo) - 1, max(0, int(round(s / hop))))  # noqa: E731
    full_out = float(np.median(eo[at(bar - 3.0):at(bar - 0.3)]))
    full_in = float(np.median(ei[at(bar + blend_s + 0.5):at(len(x) / rate - 0.1)]))
    if full_out <= 0 or full_in <= 0:
        return nan
    # Before the bar line the incoming tone counts only as a tone: its level less the louder of
    # two flanks halfway to the outgoing tone on either side. A click or a splice spreads over all
    # three (a player's rate nudge splices the outgoing tone by a fraction of a millisecond); a
    # tone of the incoming song, held for a few tens of ms, stands above both.
    gap = abs(in_hz - out_hz) / 2
    flank = np.maximum(envelope(x, rate, in_hz - gap)[0], envelope(x, rate, in_hz + gap)[0])
    span = np.maximum(0, ei - flank)[at(bar - 2.0):at(bar - 0.1)]
    before = level_db(float(span.max()) / full_in)
    channel.before_at = (at(bar - 2.0) + int(np.argmax(span))) * hop - bar
    # The first instant from a beat before the bar line (a speaker that cut crosses on it) at
    # which the incoming tone is the louder of the two; then refined by a straight line through
    # the difference over 300 ms either side, leaving out the instants near a click of either
    # song (their splatter reaches both tones).
    d = ei / full_in - eo / full_out
    hi = at(bar + blend_s)
    rough = next((i for i in range(at(bar - beat_s) + 1, hi + 1) if d[i - 1] < 0 <= d[i]), None)
    if rough is None:
        return [first, before, float('nan'), float('nan')]
    ts = np.arange(rough - at(0.3), min(hi, rough + at(0.3))) * hop
    near = lambda t, on: abs(t - (on + beat_s * round((t - on) / beat_s))) < 0.035  # noqa: E731
    keep = [t for t in ts if not near(t, bar) and not near(t, bar + first / 1000)]
    if len(keep) < 50:
        return [first, before, float('nan'), float('nan')]
    slope, cut = np.polyfit(keep, [d[at(t)] for t in keep], 1)
    cross = -cut / slope
    out_db = level_db(float(eo[at(cross)]) / full_out)
    return [first, before, (cross - bar - blend_s / 2) * 1000, out_db]


def main():
    path, rate, from_s, dur_s, bar_s, blend_ms, beat_ms = sys.argv[1:8]
    out_hz, out_click, in_hz, in_click = (float(v) for v in sys.argv[8:12])
    rate = int(rate)
    raw = np.fromfile(path, dtype='<i2')
    raw = raw[:len(raw) // 2 * 2].reshape(-1, 2).astype(np.float64) / 32768
    a = int(float(from_s) * rate)
    b = a + int(float(dur_s) * rate)
    part = raw[max(0, a):b]
    row, at, bars = [], [], []
    for ch in (0, 1):
        channel.before_at = float('nan')
        channel.bar_off = float('nan')
        row += ['%.3f' % v for v in channel(part[:, ch], rate, float(bar_s), float(blend_ms) / 1000,
                                            float(beat_ms) / 1000, out_hz, out_click, in_hz, in_click)]
        at.append('%.0f' % (channel.before_at * 1000))
        bars.append('%.1f' % (channel.bar_off * 1000))
    # Last, for a reader of a failure: where each channel's incoming tone was loudest before the
    # bar line (ms from it), and where each channel's outgoing bar line lay against the one
    # expected on the recording's clock (ms).
    print(' '.join(row + at + bars))


main()
