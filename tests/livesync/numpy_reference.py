#!/usr/bin/python3
"""An independent re-computation of the listening-round arithmetic in numpy, for the C++ tests.

Usage: numpy_reference.py envelope|solve|brain SEED
Prints one JSON object per line: a random case and the values it must give. Floats travel as
their IEEE bits in hexadecimal, so the C++ side compares them bit for bit. Every float32 step
is done on numpy float32 values and every sum in order, left to right, as the phones do it
(numpy's own sum() adds pairwise and would round differently).
"""
import json
import math
import struct
import sys

import numpy as np

F32 = np.float32
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def fbits(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", float(x)))[0]


def dbits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def seqsum(a):
    """Left-to-right float64 sum."""
    a = np.asarray(a, dtype=np.float64)
    if a.size == 0:
        return 0.0
    return float(np.add.accumulate(a)[-1])


def d2l(x):
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return I64_MAX
    if x <= -(2.0**63):
        return I64_MIN
    return int(x)  # truncates toward zero


def d2i(x):
    if math.isnan(x):
        return 0
    if x >= 2147483647.0:
        return 2147483647
    if x <= -2147483648.0:
        return -2147483648
    return int(x)


def jround(x):
    if math.isnan(x):
        return 0
    f = math.floor(x)
    r = f + 1 if x - f >= 0.5 else f
    return d2l(float(r))


def clamp01(x):
    if not x >= 0:
        return 0.0
    return 1.0 if x > 1 else x


def lag_bins(max_lag_ms):
    v = (max_lag_ms * 200) & 0xFFFFFFFF
    if v >= 2**31:
        v -= 2**32
    q = abs(v) // 1000
    return q if v >= 0 else -q


# ---- envelopes -------------------------------------------------------------------------------


def smooth3(e):
    e = e.astype(np.float32)
    if e.size <= 2:
        return e
    out = e.copy()
    out[1:-1] = (e[:-2] + F32(2) * e[1:-1] + e[2:]) * F32(0.25)
    return out


def envelope(pcm, rate):
    if pcm.size == 0 or rate < 1:
        return np.zeros(0, np.float32)
    b = max(rate // 200, 1)
    n = pcm.size // b
    sums = np.abs(pcm[: n * b].astype(np.int64)).reshape(n, b).sum(axis=1)  # exact integers
    return smooth3((sums.astype(np.float64) / float(b)).astype(np.float32))


def envelope_on_phone_grid(pcm, rate):
    if rate == 44100:
        return envelope(pcm, rate)
    if pcm.size == 0 or rate <= 0:
        return np.zeros(0, np.float32)
    b = float(rate) * 220 / 44100
    if b < 1:
        return np.zeros(0, np.float32)
    n = d2l(float(pcm.size) / b)
    mags = np.abs(pcm.astype(np.float64))
    out = np.zeros(n, np.float32)
    for i in range(n):
        c = float(i) * b
        end = c + b
        j = np.arange(d2l(c), min(d2l(end), pcm.size - 1) + 1)
        overlap = np.minimum(end, (j + 1).astype(np.float64)) - np.maximum(c, j.astype(np.float64))
        keep = overlap > 0
        out[i] = np.float32(seqsum(overlap[keep] * mags[j[keep]]) / b)
    return smooth3(out)


def quantise(env):
    if env.size == 0:
        return []
    m = F32(0)
    for v in env:
        if v > m:
            m = v
    if m <= 0:
        return [0] * env.size
    scaled = env / m * F32(255) + F32(0.5)
    return [min(max(d2i(float(s)), 0), 255) for s in scaled]


def liveliness(env):
    n = env.size
    if n < 8:
        return 0.0
    mean = seqsum(env.astype(np.float64)) / n
    if mean <= 1e-6:
        return 0.0
    steps = seqsum(np.abs(env[1:] - env[:-1]).astype(np.float64))
    return min(steps / (n - 1) / mean, 1.0)


def flatness(env):
    n = env.size
    if n < 8:
        return 1.0
    s = 0.0
    log_sum = 0.0
    for v in env:
        a = max(float(v), 1e-6)
        s += a
        log_sum += math.log(a)  # the C library's log, as the C++ side uses
    if s <= 0:
        return 1.0
    return min(max(math.exp(log_sum / n) / (s / n), 0.0), 1.0)


def random_pcm(rng, seconds, rate):
    n = int(seconds * rate)
    t = np.arange(n) / rate
    beat = (np.sin(2 * np.pi * rng.uniform(1, 4) * t) > rng.uniform(0.2, 0.9)).astype(np.float64)
    tone = np.sin(2 * np.pi * rng.uniform(80, 900) * t)
    noise = rng.normal(0, 1, n)
    mix = rng.uniform(0, 20000) * beat * tone + rng.uniform(0, 3000) * noise
    if rng.random() < 0.1:
        mix[:] = 0
    return np.clip(np.round(mix), -32768, 32767).astype(np.int16)


def envelope_cases(rng):
    rates = [44100, 48000, 16000, 8000, 22050, 96000, 199, 1, 441]
    for i in range(40):
        rate = rates[i % len(rates)]
        pcm = random_pcm(rng, rng.uniform(0.005, 0.6), rate)
        if i % 13 == 5:
            pcm[:] = -32768
        env = envelope(pcm, rate)
        grid = envelope_on_phone_grid(pcm, rate)
        yield {
            "rate": rate,
            "pcm": [int(s) for s in pcm],
            "env": [fbits(v) for v in env],
            "grid": [fbits(v) for v in grid],
            "q": quantise(grid),
            "live": dbits(liveliness(grid)),
            "flat": dbits(flatness(grid)),
        }


# ---- lag readings ----------------------------------------------------------------------------


def norm(src, start, n):
    if start < 0 or n < 0 or start + n > src.size:
        return None
    w = src[start : start + n].astype(np.float64)
    mean = seqsum(w) / n
    d = w - mean
    out = d.astype(np.float32)
    energy = seqsum(d * d)
    if energy < 1e-6:
        return None
    return (out.astype(np.float64) * (1 / math.sqrt(energy))).astype(np.float32)


def lag_curve(ref, dev, max_lag_ms):
    e = lag_bins(max_lag_ms)
    count = min(ref.size, dev.size) - 2 * e
    if count < 100 or e <= 0:
        return None
    q = norm(dev, e, count)
    if q is None:
        return None
    curve = []
    for i in range(2 * e + 1):
        p = norm(ref, i, count)
        curve.append(-2.0 if p is None else seqsum((p * q).astype(np.float64)))
    return curve


def ms_at(y, i, e):
    pos = float(i)
    if 0 < i < len(y) - 1:
        d = (y[i - 1] - 2 * y[i]) + y[i + 1]
        if d != 0:
            delta = 0.5 * (y[i - 1] - y[i + 1]) / d
            if -1 < delta < 1:
                pos += delta
    return ((-(pos - e)) * 1000) / 200


def measure_one(ref, dev, strict, max_lag_ms):
    curve = lag_curve(ref, dev, max_lag_ms)
    if curve is None:
        return (False, False, 0.0, 0.0, 0.0)
    b = int(np.argmax(curve))
    peak = curve[b]
    if peak <= 0:
        return (False, True, 0.0, peak, -1.0)
    e = lag_bins(max_lag_ms)
    if abs(b - e) > 3 or not strict or peak > 0.97:
        return (False, True, ms_at(curve, b, e), peak, -1.0)
    side, widest = None, None
    for k in range(7, e + 1):
        if e + k >= len(curve) or e - k < 0:
            continue
        later, earlier = curve[e + k], curve[e - k]
        hi, lo = max(later, earlier), min(later, earlier)
        if hi > 0.55 * peak and hi - lo > 0.05 and (side is None or hi - lo > widest):
            widest = hi - lo
            side = e + k if later > earlier else e - k
    if side is not None:
        return (True, True, ms_at(curve, side, e), curve[side], -1.0)
    return (False, True, ms_at(curve, b, e), peak, -1.0)


def measure(ref, dev, strict, max_lag_ms):
    L = min(ref.size, dev.size)
    w = d2l(0.6 * L)
    if w - 2 * lag_bins(max_lag_ms) > 200:
        lags, best = [], 0.0
        for k in range(3):
            off = d2l(float(L - w) * k * 0.5)
            m = measure_one(ref[off : off + w], dev[off : off + w], strict, max_lag_ms)
            if m[1]:
                lags.append(m[2])
                best = max(best, m[3])
        if len(lags) >= 2:
            lags.sort()
            return (False, True, lags[len(lags) // 2], best, lags[-1] - lags[0])
    return measure_one(ref, dev, strict, max_lag_ms)


def utf16_key(s):
    return s.encode("utf-16-be")


def solve(envs, ref_id, strict, max_lag_ms, deadband):
    ref = envs.get(ref_id)
    if ref is None or ref.size < 100:
        return []
    out = []
    for rid in sorted(envs, key=utf16_key):
        env = envs[rid]
        r = {"id": rid, "lag": 0.0, "score": 0.0, "adj": None, "usable": False,
             "live": -1.0, "flat": -1.0, "spread": -1.0}
        if rid == ref_id:
            r.update(score=1.0, adj=0, usable=True)
        elif env.size >= 100:
            alt, ok, lag, score, spread = measure(ref, env, strict, max_lag_ms)
            r.update(lag=lag, score=score)
            if ok and score >= 0.35:
                r.update(live=liveliness(env), flat=flatness(env), spread=spread)
                f = jround(lag)
                if -deadband < f < deadband:
                    r.update(adj=0, usable=True)
                elif -500 <= f <= 500:
                    r.update(adj=f, usable=True)
        out.append(r)
    return out


def solve_cases(rng):
    ids = ["pc-00ff00ff00ff00ff", "Zed", "alpha", "\uff5eWave", "\U0001F600party", "phone-7", "b"]
    for i in range(12):
        bins = int(rng.integers(80, 1400))
        source = np.abs(rng.normal(0, 1, bins + 400)).astype(np.float32)
        source = np.convolve(source, np.ones(4) / 4, mode="same").astype(np.float32)
        if rng.random() < 0.5:
            source *= (np.sin(np.arange(source.size) / rng.uniform(3, 20)) > 0).astype(np.float32) + F32(0.1)
        envs = {}
        chosen = list(rng.choice(len(ids), size=int(rng.integers(2, 6)), replace=False))
        for k, idx in enumerate(chosen):
            shift = 0 if k == 0 else int(rng.integers(-60, 61))
            length = bins if rng.random() < 0.8 else int(rng.integers(60, bins + 1))
            env = source[200 - shift : 200 - shift + length].copy()
            env = env * F32(rng.uniform(0.2, 3)) + np.abs(rng.normal(0, rng.uniform(0, 0.6), length)).astype(np.float32)
            if rng.random() < 0.1:
                env[:] = F32(0.5)
            if rng.random() < 0.1:
                env = np.abs(rng.normal(0, 1, length)).astype(np.float32)
            envs[ids[idx]] = env.astype(np.float32)
        ref_id = ids[chosen[0]]
        strict = bool(rng.random() < 0.5)
        max_lag = int(rng.choice([150, 300, 500, 700]))
        deadband = int(rng.choice([0, 0, 25]))
        yield {
            "ref": ref_id, "strict": strict, "maxLag": max_lag, "deadband": deadband,
            "envs": {k: [fbits(v) for v in env] for k, env in envs.items()},
            "readings": [
                {"id": r["id"], "lag": dbits(r["lag"]), "score": dbits(r["score"]),
                 "adj": r["adj"], "usable": r["usable"], "live": dbits(r["live"]),
                 "flat": dbits(r["flat"]), "spread": dbits(r["spread"])}
                for r in solve(envs, ref_id, strict, max_lag, deadband)
            ],
        }


# ---- the sync brain --------------------------------------------------------------------------


class Track:
    def __init__(self):
        self.X, self.P, self.Jitter = 0.0, 90000.0, 60.0
        self.LastGoodAt, self.Accepted, self.Rejected = 0, 0, 0
        self.PendingBand, self.PendingAt = -1, 0
        self.RejRun, self.RejMin, self.RejMax, self.RejAt = 0, 0.0, 0.0, 0
        self.PendingReading, self.PendingMove, self.Unshown = 0.0, 0.0, 0


class Brain:
    def __init__(self, grade_by_response, step_tight_after):
        self.good = [0.6, 1.2, 2.0, 3.0, 3.6]
        self.bad = [3.4, 2.8, 2.0, 1.0, 0.4]
        self.tracks = {}
        self.grade_by_response = grade_by_response
        self.act_conf_min = 0.12
        self.step_tight_after = step_tight_after
        self.step_tight_ms = 40.0

    @staticmethod
    def quality(ev):
        a, b = clamp01(ev[0]), clamp01(4 * ev[1])
        c, d = clamp01(1 - ev[2]), clamp01(ev[3])
        p1 = math.pow(0.75 * a + 0.25, 0.7)
        p2 = math.pow(0.9 * b + 0.1, 0.8)
        p3 = math.pow(0.45 * c + 0.55, 0.5)
        p4 = math.pow(0.35 * d + 0.65, 0.5)
        return clamp01(p4 * (p3 * (p2 * p1)))

    def trust(self, band):
        return self.good[band] / (self.good[band] + self.bad[band])

    def learn(self, band, right):
        if right:
            self.good[band] += 1
        else:
            self.bad[band] += 1
        if self.good[band] + self.bad[band] > 60:
            self.good[band] *= 0.8
            self.bad[band] *= 0.8

    def offer(self, rid, now, x, ev):
        t = self.tracks.setdefault(rid, Track())
        q = clamp01(self.quality(ev))
        band = min(d2i(5 * clamp01(q)), 4)
        v = self.trust(band)
        if t.PendingBand >= 0 and now - t.PendingAt < 180000:
            shown = abs(x - t.PendingReading) > abs(x - (t.PendingReading + t.PendingMove))
            if not self.grade_by_response or abs(t.PendingMove) < 12:
                right = abs(x) <= 45
            else:
                right = shown
            self.learn(t.PendingBand, right)
            if abs(t.PendingMove) >= 12:
                t.Unshown = 0 if shown else t.Unshown + 1
            t.PendingBand = -1
        if t.LastGoodAt > 0:
            s = (now - t.LastGoodAt) / 1000
            if s > 90:
                t.P = max(t.P, 40000.0)
            elif s > 0:
                t.P += 25 * min(s, 12.0)
        t.P = min(t.P, 90000.0)
        w = x - t.X
        prefix = ""
        if t.LastGoodAt >= 1 and now - t.LastGoodAt < 120000 and t.Accepted >= 2 and abs(w) > 3 * max(t.Jitter, 12.0):
            t.Rejected += 1
            if now - t.RejAt > 60000:
                t.RejRun = 0
            if t.RejRun == 0:
                t.RejMin = t.RejMax = x
            else:
                t.RejMin, t.RejMax = min(t.RejMin, x), max(t.RejMax, x)
            t.RejRun += 1
            t.RejAt = now
            span = t.RejMax - t.RejMin
            if (t.RejRun >= 4 and span <= 140 and v >= 0.35) or (
                self.step_tight_after > 0 and t.RejRun >= self.step_tight_after
                and span <= self.step_tight_ms and v >= 0.35):
                t.X = (t.RejMin + t.RejMax) * 0.5
                t.P = min(max(span * span, 1600.0), 90000.0)
                t.Jitter = max(t.Jitter, 12 + span * 0.5)
                t.Accepted, t.LastGoodAt, t.RejRun = 2, now, 0
                prefix = "re-locked · "
            else:
                return dict(move=0, spike=True, kind=3, est=jround(t.X),
                            line="spike (%d ms, jitter %d)" % (d2l(x), d2l(t.Jitter)),
                            trust=v, sure=clamp01(3600 / (t.P + 3600)))
        else:
            R = 400 * math.pow(1806.25, math.pow(1 - v, 0.8))
            if t.Accepted >= 2 and v >= 0.35:
                j = 2 * max(t.Jitter, 12.0)
                R = min(R, max(j * j, 1600.0))
            g = max(1.5 / (w * w / R + 1), 0.02)
            K = t.P / (R / g + t.P)
            t.X = t.X + K * w
            t.P = max((1 - K) * t.P, 4.0)
            t.Jitter = 0.25 * abs(w) + 0.75 * t.Jitter
            t.LastGoodAt = now
            t.Accepted += 1
            t.RejRun = 0
        sure = clamp01(3600 / (t.P + 3600))
        est = jround(t.X)
        r = jround(x)
        tag = "; read %d early" % -r if r < 0 else "; read %d late" % r
        out = dict(move=0, spike=False, kind=0, est=est, trust=v, sure=sure)
        if sure < self.act_conf_min or (t.Accepted < 2 and not (t.Accepted == 1 and v >= 0.6)):
            out["line"] = prefix + "listening (±%d ms%s)" % (d2l(math.sqrt(t.P)), tag)
            return out
        if abs(t.X) < 20:
            if math.sqrt(t.P) > 70:
                out["line"] = prefix + "probably together, checking (±%d ms%s)" % (d2l(math.sqrt(t.P)), tag)
            else:
                out.update(kind=2, line=prefix + "already together (%d ms%s)" % (d2l(t.X), tag))
            return out
        F = (0.55 + 0.45 * v) * (-t.X * min(1.0, 2 * sure))
        F = min(max(F, -260.0), 260.0)
        m = jround(F)
        if abs(m) < 6:
            kind = 2 if abs(t.X) <= 40 and math.sqrt(t.P) <= 70 else 0
            out.update(kind=kind, line=prefix + "nothing worth moving (%d ms%s)" % (d2l(t.X), tag))
            return out
        t.X = t.X + F
        t.PendingBand, t.PendingAt, t.PendingReading, t.PendingMove = band, now, x, F
        out.update(move=m, kind=1, line=prefix + "correction %s%d ms (trust %d%%, sure %d%%%s)" % (
            "+" if -m > 0 else "", -m, d2i(100 * v), d2i(100 * sure), tag))
        return out


def brain_cases(rng):
    for case in range(30):
        brain = Brain(bool(rng.random() < 0.4), int(rng.choice([0, 0, 2, 3])))
        devices = {name: rng.uniform(-250, 250) for name in ["a", "b", "c"][: int(rng.integers(1, 4))]}
        now = int(rng.integers(1, 5000))
        offers = []
        for step in range(int(rng.integers(5, 60))):
            now += int(rng.choice([1500, 4000, 9000, 30000, 95000, 130000, 200000]))
            rid = list(devices)[int(rng.integers(0, len(devices)))]
            if rng.random() < 0.05:
                devices[rid] += rng.uniform(-200, 200)  # the device really moved
            x = devices[rid] + rng.normal(0, rng.choice([3.0, 15.0, 40.0]))
            if rng.random() < 0.12:
                x += rng.uniform(-400, 400)  # an echo or another speaker
            if rng.random() < 0.1:
                x = float(round(x) + rng.choice([-0.5, 0.5, 0.4, -0.6]))
            ev = [rng.uniform(-0.2, 1.1), rng.uniform(-0.1, 0.4), rng.uniform(-0.1, 1.1), rng.uniform(-0.1, 1.1)]
            if rng.random() < 0.3:
                ev = [1.0, 0.25, 0.0, 1.0]
            verdict = brain.offer(rid, now, x, ev)
            if verdict["move"] != 0:
                devices[rid] -= verdict["move"] * rng.choice([1.0, 0.0, 0.5])  # how far it moved
            t = brain.tracks[rid]
            offers.append({
                "id": rid, "now": now, "x": dbits(x), "ev": [dbits(e) for e in ev],
                "move": verdict["move"], "spike": verdict["spike"], "kind": verdict["kind"],
                "est": verdict["est"], "line": verdict["line"], "trust": dbits(verdict["trust"]),
                "sure": dbits(verdict["sure"]), "X": dbits(t.X), "P": dbits(t.P), "J": dbits(t.Jitter),
                "unshown": t.Unshown,
            })
        yield {
            "gradeByResponse": brain.grade_by_response, "stepTightAfter": brain.step_tight_after,
            "offers": offers, "good": [dbits(g) for g in brain.good], "bad": [dbits(b) for b in brain.bad],
        }


def main():
    what, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    cases = {"envelope": envelope_cases, "solve": solve_cases, "brain": brain_cases}[what]
    out = sys.stdout
    for case in cases(rng):
        out.write(json.dumps(case, ensure_ascii=False, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
