"""Fixed-decimal numbers by Python's decimal arithmetic, as a test oracle for the voice log
lines' formatting: each line of stdin is "decimals plus bits" (plus 0 or 1, bits a double's in
hexadecimal); each line of stdout is that double written with that many decimals, rounded half
up from its shortest decimal form, "-" before anything whose sign bit is set and "+" before the
rest when plus is 1."""

import math
import struct
import sys
from decimal import ROUND_HALF_UP, Decimal, getcontext

getcontext().prec = 1000

out = []
for line in sys.stdin:
    decimals, plus, bits = line.split()
    x = struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0]
    if math.isnan(x):
        out.append("NaN")
        continue
    if math.isinf(x):
        out.append("-Infinity" if x < 0 else "+Infinity" if plus == "1" else "Infinity")
        continue
    places = Decimal(1).scaleb(-int(decimals))
    text = format(abs(Decimal(repr(x))).quantize(places, rounding=ROUND_HALF_UP), "f")
    if math.copysign(1.0, x) < 0:
        text = "-" + text
    elif plus == "1":
        text = "+" + text
    out.append(text)
sys.stdout.write("\n".join(out) + "\n")
