// The voice chain's arithmetic as the phones do it: its decibels, its soft limiter and the numbers
// in its log lines. The phone's voice chain and ours must take the same decisions on the same
// input and write the same digits, so these routines follow one fixed family of math library
// algorithms, operation by operation, instead of the platform's logarithm and tangent, whose last
// bits may differ from one library to the next. Pure; safe from any thread.
#pragma once

#include <string>

namespace palimbrosa::jrt {

// The base-10 logarithm: −∞ for ±0, NaN for anything with the sign bit set, +0 for 1.
double jlog10(double x);

// The series part of log(1 + f) for f in about −0.29..0.41, the one step jlog10 builds on.
double kLog1p(double f);

// The hyperbolic tangent; exactly ±1 from |x| = 22 on, −0 for −0.
double jtanh(double x);

// x with exactly `decimals` digits after the point, rounded half up on its shortest decimal form
// (so 0.15 gives "0.2"); "+" before a non-negative value when plus is set, "-" before anything
// whose sign bit is set, −0 included. "NaN", "Infinity", "+Infinity", "-Infinity" spelled out.
std::string jfmt(int decimals, bool plus, double x);

}  // namespace palimbrosa::jrt
