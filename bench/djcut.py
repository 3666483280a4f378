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
# With PALIMBROSA_DJCUT_TRACE set, each channel's clicks go to stderr against the party's own
# grid (its beats through BAR_SEC, the bar line on the host's clock): the outgoing song's clicks
# in the window and the incoming one's first eight (ms, over 0 late), so that a cut off its bar
# line tells which song was off the party.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'e2e'))
from clicks import bar_line, clicks, off_grid  # noqa: E402


def channel(x, rate, bar_s, out_hz, in_hz, beat_s):
    outs = [t for t in clicks(x, rate, out_hz, beat_s) if t < bar_s - beat_s / 2]
    ins = [t for t in clicks(x, rate, in_hz, beat_s) if t > bar_s - beat_s / 2]
    if len(outs) < 4 or not ins:
        return float('nan'), float('nan')
    bar = bar_line(outs, bar_s, beat_s)
    if os.environ.get('PALIMBROSA_DJCUT_TRACE'):
        party = lambda ts: ' '.join('%+.1f' % ((t - bar_s - beat_s * round((t - bar_s) / beat_s)) * 1000)  # noqa: E731
                                    for t in ts)
        print('  %s out %s | in %s' % (channel.name, party(outs), party(ins[:8])), file=sys.stderr)
    return (ins[0] - bar) * 1000, off_grid(ins[:8], bar, beat_s) * 1000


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
        channel.name = ('host', 'member')[ch]
        first, grid = channel(part[:, ch], rate, float(bar_s), float(out_hz), float(in_hz),
                              float(beat_ms) / 1000)
        row += ['%.3f' % first, '%.3f' % grid]
    print(' '.join(row))


main()
