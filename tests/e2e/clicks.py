# Where a tone's 10 ms clicks lie in one channel of a recording: what the mix benchmarks and the
# blend test read the beat off.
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
        # A click's window rises for one click's length from where it first crosses: its top is
        # sought over all of that, where a ripple on the rise (a steady tone beside the clicks)
        # would end the run above short of it.
        j = min(len(level), i + 2 * int(round(CLICK_S * rate)))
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


BAR_CLICKS = 3  # the outgoing clicks that place the bar line: those last heard before it


def bar_line(outs, bar_s, beat_s):
    # The outgoing song's grid as last heard before the cut (outs: its clicks until then; the
    # phase the median over the last three: an odd number, so that a song moved within them still
    # gives a grid it played) and its beat nearest bar_s: the bar line as this speaker played the
    # outgoing song.
    near = outs[-BAR_CLICKS:]
    first = near[0]
    phase = float(np.median([t - beat_s * round((t - first) / beat_s) for t in near]))
    return phase + beat_s * round((bar_s - phase) / beat_s)


def off_grid(ts, bar, beat_s):
    # The median distance of the clicks ts from the beats of a grid through bar.
    return float(np.median([t - (bar + beat_s * round((t - bar) / beat_s)) for t in ts]))
