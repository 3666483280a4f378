/* The C library's base-10 logarithm as a test oracle: built with musl-gcc by the voice
 * arithmetic's tests, it reads doubles (8 bytes each, native order) on stdin until it ends and
 * writes log10 of each, in the same form, on stdout. */
#include <math.h>
#include <stdio.h>

int main(void) {
  double x[4096];
  size_t n;
  while ((n = fread(x, sizeof x[0], sizeof x / sizeof x[0], stdin)) > 0) {
    for (size_t i = 0; i < n; i++)
      x[i] = log10(x[i]);
    if (fwrite(x, sizeof x[0], n, stdout) != n) return 1;
  }
  return ferror(stdin) ? 1 : 0;
}
