"""Reads a window of the room's recording (raw 16-bit stereo: the host's speaker left, the
member's right) and prints one JSON object with a key per speaker ("host", "member"):
  burst: where the auto-tune burst (three 180 ms sweeps 1200-3500 Hz at 0, 240 and 640 ms)
         starts, found by a matched filter to a fraction of a sample, and how far its chirps lie
         apart from where the burst puts them: {"at": s, "score": 0..1, "spread": ms};
  beeps: the test beeps heard: {"on": [start s, ...], "len": [ms, ...], "hz": [Hz, ...]}, each
         start read at half the tone's height (its 4 ms fades put that 2 ms in).
Times are seconds from the recording's first sample.
Usage: chirps.py burst|beeps FILE RATE FROM_S LENGTH_S"""
import json
import sys

import numpy as np

from startat import place, stretch

CHIRP_S = 0.18
CHIRP_AT_MS = (0, 240, 640)
BURST_MS = 820
FADE_S = 0.004


def chirp_template(rate):
    n = int(round(rate * CHIRP_S))
    t = np.arange(n) / rate
    w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n) / (n - 1)))
    return np.sin(2 * np.pi * (1200 * t + (3500 - 1200) * t * t / (2 * CHIRP_S))) * w


def burst_template(rate):
    c = chirp_template(rate)
    out = np.zeros(int(round(rate * BURST_MS / 1000)))
    for ms in CHIRP_AT_MS:
        at = int(round(rate * ms / 1000))
        out[at : at + len(c)] += c[: len(out) - at]
    return out


def spread(ch, rate, at_ms):
    """The largest distance (ms) of one of the burst's three chirps from where the whole burst
    puts it: a speaker whose output jumped or dropped out inside the burst moves the chirps after
    it, and the whole burst's place is then no reading."""
    c = chirp_template(rate)
    worst = 0.0
    for ms in CHIRP_AT_MS:
        want = at_ms + ms
        lo = max(0, int((want - 20) * rate / 1000))
        hi = int((want + 20) * rate / 1000) + len(c)
        got, _ = place(c, ch[lo:hi], rate)
        worst = max(worst, abs(lo / rate * 1000 + got - want))
    return worst


def crossing(env, i, level):
    """Where env passes level between samples i-1 and i, to a fraction of a sample."""
    a, b = env[i - 1], env[i]
    return i - 1 + ((level - a) / (b - a) if b != a else 0.0)


def beeps(x, rate):
    period = int(round(rate / 1000))
    # The rectified tone averaged over one of its periods is flat along the tone.
    env = np.convolve(np.abs(x), np.ones(period) / period, mode="same")
    top = float(np.max(env)) if len(env) else 0.0
    out = {"on": [], "len": [], "hz": []}
    if top < 300:
        return out
    level = top / 2
    above = env >= level
    edges = np.flatnonzero(np.diff(above.astype(np.int8)))
    rises = [e + 1 for e in edges if not above[e]]
    falls = [e + 1 for e in edges if above[e]]
    for r in rises:
        f = next((f for f in falls if f > r), None)
        if f is None:
            break
        start = crossing(env, r, level) - FADE_S / 2 * rate
        end = crossing(env, f, level) + FADE_S / 2 * rate
        seg = x[r:f]
        signs = np.signbit(seg)
        flips = np.flatnonzero(signs[1:] != signs[:-1])
        out["on"].append(start)
        out["len"].append((end - start) / rate * 1000)
        span = (flips[-1] - flips[0]) / rate if len(flips) > 1 else 0.0
        out["hz"].append((len(flips) - 1) / 2 / span if span > 0 else 0.0)
    return out


def main():
    what, path, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start, length = float(sys.argv[4]), float(sys.argv[5])
    first = max(0, int(start * rate))
    left, right = stretch(path, rate, start, length)
    tpl = burst_template(rate)
    result = {}
    for name, ch in (("host", left), ("member", right)):
        if what == "burst":
            ms, score = place(tpl, ch, rate)
            result[name] = {"at": first / rate + ms / 1000, "score": score,
                            "spread": spread(ch, rate, ms)}
        else:
            b = beeps(ch, rate)
            b["on"] = [(first + s) / rate for s in b["on"]]
            result[name] = b
    print(json.dumps(result))


if __name__ == "__main__":
    main()
