"""Reads a window of the room's recording (raw 16-bit stereo: the host's speaker left, the
member's right) and prints one line:
  offset: "<ms> <peak>", how much later the left channel sounds than the right (cross-correlation
          within +-500 ms, to a fraction of a sample), and the normalised peak (0..1);
  silent: "<loudest rms> <1 when both are quiet, else 0>".
Usage: offset.py offset|silent FILE RATE FROM_S LENGTH_S"""
import sys

import numpy as np

QUIET_RMS = 30.0


def window(path, rate, start, length):
    data = np.fromfile(path, dtype="<i2")
    data = data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)
    a = max(0, int(start * rate))
    b = a + int(length * rate)
    return data[a:b, 0], data[a:b, 1]


def offset(left, right, rate):
    max_lag = int(0.5 * rate)
    n = 1 << int(np.ceil(np.log2(len(left) + len(right))))
    c = np.fft.irfft(np.fft.rfft(left, n) * np.conj(np.fft.rfft(right, n)), n)
    lags = np.concatenate([c[-max_lag:], c[: max_lag + 1]])
    k = int(np.argmax(lags))
    peak = lags[k]
    frac = 0.0
    if 0 < k < len(lags) - 1:
        y0, y1, y2 = lags[k - 1], peak, lags[k + 1]
        den = y0 - 2 * y1 + y2
        if den != 0:
            frac = 0.5 * (y0 - y2) / den
    norm = np.sqrt(np.sum(left * left) * np.sum(right * right))
    return (k - max_lag + frac) / rate * 1000.0, (peak / norm if norm > 0 else 0.0)


def main():
    what, path, rate, start, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    left, right = window(path, rate, start, length)
    if len(left) < rate * length * 0.9:
        print("0 0 the recording is shorter than the window")
        return
    rms = [float(np.sqrt(np.mean(ch * ch))) for ch in (left, right)]
    if what == "silent":
        print(f"{max(rms):.1f} {1 if max(rms) < QUIET_RMS else 0}")
        return
    ms, peak = offset(left, right, rate)
    print(f"{ms:.3f} {peak:.3f} rms {rms[0]:.0f} {rms[1]:.0f}")


if __name__ == "__main__":
    main()
