// The rising sound as the phones make it, with java.util.Random, for the committed fixture of
// riser_test.cpp. Run in single-file source mode: java RiserOracle.java RATE MS SEED > file; one
// sample a line.

import java.util.Random;

public class RiserOracle {
  public static void main(String[] args) {
    int rate = Integer.parseInt(args[0]);
    long ms = Long.parseLong(args[1]);
    long seed = Long.parseLong(args[2]);
    long n = rate * ms / 1000;
    long fadeIn = Math.min(n / 4, rate / 10);
    long fadeOut = Math.min(n / 4, (long) rate * 40 / 1000);
    Random rnd = new Random(seed);
    double phase = 0, lp = 0;
    StringBuilder out = new StringBuilder();
    for (long i = 0; i < n; i++) {
      double e = (double) i / n;
      phase += 2 * Math.PI * 220 * Math.pow(2, 1.5 * e) / rate;
      lp += (2 * rnd.nextDouble() - 1 - lp) * (0.45 * e + 0.05);
      double v = (0.85 * e * e + 0.15) * (0.3 * Math.sin(phase) + 0.7 * lp);
      double g = i < fadeIn ? (double) i / fadeIn : 1;
      if (i >= n - fadeOut) g = Math.min(g, (double) (n - i - 1) / fadeOut);
      double s = Math.max(-1, Math.min(1, g * v)) * 0.2 * 32767;
      long q = 0;
      if (!Double.isNaN(s)) {
        double f = Math.floor(s);
        q = (long) f + (s - f >= 0.5 ? 1 : 0);
      }
      out.append(q).append('\n');
    }
    System.out.print(out);
  }
}
