"""Where in the song each speaker was at a moment of the room's recording (raw 16-bit stereo:
the host's speaker left, the member's right), found by matching a short stretch of each channel
against the song's own track (a mono 16-bit WAV).

Prints one line: "<left ms> <left peak> <right ms> <right peak>", each ms the track position the
channel sounded at the recording's FROM_S (fractions of a sample), each peak the normalised match
(0..1; under about 0.3 the channel did not sound the track there). Only track positions from SEARCH_FROM_S to SEARCH_TO_S
are tried.
Usage: startat.py RECORDING RATE TRACK FROM_S LENGTH_S SEARCH_FROM_S SEARCH_TO_S"""
import sys
import wave

import numpy as np


def track(path, rate, from_s, until_s):
    with wave.open(path, "rb") as w:
        own = w.getframerate()
        first = min(int(from_s * own), w.getnframes())
        w.setpos(first)
        frames = w.readframes(int((until_s - from_s) * own) + own)
    x = np.frombuffer(frames, dtype="<i2").astype(np.float64)
    # The player resampled the track to the room's rate; so does the match.
    t = np.arange(int(len(x) / own * rate)) / rate
    return np.interp(t, np.arange(len(x)) / own, x), first / own * 1000.0


def stretch(path, rate, start_s, length_s):
    first = max(0, int(start_s * rate))
    count = int(length_s * rate)
    data = np.fromfile(path, dtype="<i2", count=count * 2, offset=first * 4)
    data = data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)
    return data[:, 0], data[:, 1]


def place(chunk, song, rate):
    """The song position (ms) where chunk begins, and the normalised peak."""
    if len(chunk) == 0 or len(song) < len(chunk):
        return 0.0, 0.0
    n = 1 << int(np.ceil(np.log2(len(song) + len(chunk))))
    c = np.fft.irfft(np.fft.rfft(song, n) * np.conj(np.fft.rfft(chunk, n)), n)
    c = c[: len(song) - len(chunk) + 1]
    # Each lag against the energy of the song under the chunk, so loud stretches do not win.
    energy = np.concatenate([[0.0], np.cumsum(song * song)])
    under = energy[len(chunk):] - energy[: len(song) - len(chunk) + 1]
    norm = np.sqrt(under * np.sum(chunk * chunk))
    score = np.divide(c, norm, out=np.zeros_like(c), where=norm > 0)
    k = int(np.argmax(score))
    frac = 0.0
    if 0 < k < len(score) - 1:
        y0, y1, y2 = score[k - 1], score[k], score[k + 1]
        den = y0 - 2 * y1 + y2
        if den != 0:
            frac = 0.5 * (y0 - y2) / den
    return (k + frac) / rate * 1000.0, float(score[k])


def main():
    rec, rate, song_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    start, length = float(sys.argv[4]), float(sys.argv[5])
    search_from, search_to = max(0.0, float(sys.argv[6])), float(sys.argv[7])
    song, song_from_ms = track(song_path, rate, search_from, search_to + length)
    left, right = stretch(rec, rate, start, length)
    if len(left) < rate * length * 0.9:
        print("0 0 0 0 the recording is shorter than the stretch")
        return
    out = []
    for ch in (left, right):
        ms, peak = place(ch, song, rate)
        out.append(f"{song_from_ms + ms:.3f} {peak:.3f}")
    print(" ".join(out))


if __name__ == "__main__":
    main()
