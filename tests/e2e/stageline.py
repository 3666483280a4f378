"""Where a spoken stage line sounds in each channel of the room's recording (raw 16-bit stereo:
the host's speaker left, the member's right), and how loud the music is under it.

LINE is the line as a PC renders it (raw 16-bit mono at RATE), its first sample due at AT_S of
the recording. Both are taken in the band where speech lies and the music (white noise) is only a
small part of its whole. The line is first placed by the cross-correlation of its loudness
envelope within 300 ms either side of AT_S, which no pitch period confuses; then each 150 ms
stretch of it that sounds is matched, sample by sample, within 4 ms of that (under half a voice's
pitch period). The line's place is where the most stretches agree, within 5 ms: the output
places its chunks within a few ms of their instants and may move them by a few in the middle of
a line (a busy machine's late write), which smears a match of the whole; its onset is where its
first three stretches that sound were heard.
The music under the line is read above the band the line's 22 kHz rendering can hold at all,
from 500 ms after the line's start (the duck's time to reach the speaker through a busy page) to
its end, against the music over the second from REF_S, before the stage call.

Prints one line: "<late ms> <agree> <music> <span ms> <onset ms>" for the left channel, then the
same for the right: late is how much after AT_S the line sounded, agree the share of its stretches
placed within 5 ms of that (each with a match of at least 0.4), music the music's level under the
line against the reference (1 = unchanged), span ms the stretch it was read over, onset how much
after AT_S its first stretches sounded.
Usage: stageline.py RECORDING RATE LINE AT_S REF_S"""
import sys

import numpy as np

from startat import place

SEARCH_S = 0.3
SPEECH_HZ = (100.0, 4000.0)
# espeak-ng renders at 22050 Hz: nothing of the line lies above 11 kHz.
MUSIC_HZ = (12000.0, 20000.0)
DUCK_REACH_S = 0.5
STRETCH_S = 0.15
NEAR_S = 0.004
ENVELOPE_HZ = 80.0
AGREE_MS = 5.0
ONSET_STRETCHES = 3


def channels(path, rate, start_s, length_s):
    first = max(0, int(round(start_s * rate)))
    count = int(length_s * rate)
    data = np.fromfile(path, dtype="<i2", count=count * 2, offset=first * 4)
    data = data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)
    return data[:, 0], data[:, 1]


def find(ch, line, rate):
    """The lag (samples from ch's start, whole and with its fraction) where line matches best,
    and the normalised peak."""
    ms, peak = place(line, ch, rate)
    lag = ms * rate / 1000.0
    return int(round(lag)), lag, peak


def band(x, rate, lo_hz, hi_hz):
    """x with only the frequencies from lo_hz to hi_hz kept."""
    f = np.fft.rfft(x)
    hz = np.fft.rfftfreq(len(x), 1.0 / rate)
    f[(hz < lo_hz) | (hz > hi_hz)] = 0
    return np.fft.irfft(f, len(x))


def envelope(x, rate):
    """The loudness of x, its mean taken off."""
    e = band(np.abs(x), rate, 0.0, ENVELOPE_HZ)
    return e - np.mean(e)


def rms(x):
    return float(np.sqrt(np.mean(x * x))) if len(x) else 0.0


def main():
    rec, rate, line_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    at_s, ref_s = float(sys.argv[4]), float(sys.argv[5])
    line = np.fromfile(line_path, dtype="<i2").astype(np.float64)
    if len(line) == 0:
        print("0 0 0 0 0 0 0 0 0 0 the line is empty")
        return
    from_s = at_s - SEARCH_S
    length_s = 2 * SEARCH_S + len(line) / rate
    left, right = channels(rec, rate, from_s, length_s)
    ref_l, ref_r = channels(rec, rate, ref_s, 1.0)
    if len(left) < int(length_s * rate * 0.99) or len(ref_l) < rate * 0.99:
        print("0 0 0 0 0 0 0 0 0 0 the recording is shorter than the line")
        return
    speech = band(line, rate, *SPEECH_HZ)
    w = int(STRETCH_S * rate)
    near = int(NEAR_S * rate)
    out = []
    for ch, ref in ((left, ref_l), (right, ref_r)):
        heard = band(ch, rate, *SPEECH_HZ)
        k, _, _ = find(envelope(heard, rate), envelope(speech, rate), rate)
        lags = []
        for a in range(0, len(line) - w + 1, w):
            part = speech[a:a + w]
            if rms(part) < 0.02 * 32768:
                continue
            lo = max(0, k + a - near)
            sub = heard[lo:k + a + w + near]
            _, lag, peak = find(sub, part, rate)
            lags.append(((lo + lag - a) / rate - SEARCH_S) * 1000.0 if peak >= 0.4 else np.nan)
        placed = [x for x in lags if not np.isnan(x)]
        # The line's place: where the stretches that agree with the most others put it.
        best = max(placed, key=lambda y: sum(abs(x - y) <= AGREE_MS for x in placed), default=0.0)
        agreeing = [x for x in placed if abs(x - best) <= AGREE_MS]
        late_ms = float(np.median(agreeing)) if agreeing else 0.0
        agree = len(agreeing) / max(1, len(lags))
        first = placed[:ONSET_STRETCHES]
        onset_ms = float(np.median(first)) if first else 0.0
        under = band(ch[k + int(DUCK_REACH_S * rate):k + len(line)], rate, *MUSIC_HZ)
        level = rms(under) / max(1e-9, rms(band(ref, rate, *MUSIC_HZ)))
        out.append(f"{late_ms:.3f} {agree:.3f} {level:.3f} {len(under) / rate * 1000.0:.0f} "
                   f"{onset_ms:.3f}")
    print(" ".join(out))


if __name__ == "__main__":
    main()
