// The visuals' plan as the phones' platform computes it: long arithmetic that wraps, float steps
// that round once each. Prints one line per case, inputs first, so the page's plan can be checked
// against it figure by figure. Run: java VisualsPlan.java
import java.util.SplittableRandom;

public class VisualsPlan {
  static final long K1 = 0x9E3779B97F4A7C15L;
  static final long K2 = 0xBF58476D1CE4E5B9L;
  static final int WALK_MAX = 4194304;
  static byte[] looks;

  static int step(long b) {
    long h = b * K1;
    h ^= h >>> 31;
    h *= K2;
    h ^= h >>> 29;
    return 1 + (int) ((h >>> 7) & 1);
  }

  static int look(long b) {
    b = Math.abs(b);
    if (b > WALK_MAX) return (int) (b % 3);
    return looks[(int) b];
  }

  static long floorDiv(long x, long n) {
    return Math.floorDiv(x, n);
  }

  static float smooth(float x) {
    return (x * x) * (3f - 2f * x);
  }

  static float edgeFade(long clock, long span) {
    long m = Math.floorMod(clock, span);
    long edge = Math.min(m, span - m);
    if (edge >= 700) return 1f;
    return smooth((float) edge / 700f);
  }

  static float tapFade(long s) {
    if (s < 0 || s >= 700) return 1f;
    float x = s < 350 ? 1f - (float) s / 350f : (float) (s - 350) / 350f;
    return smooth(Math.min(1f, Math.max(0f, x)));
  }

  static float inFade(long s) {
    if (s < 0 || s >= 350) return 1f;
    return smooth((float) s / 350f);
  }

  static float shaderSeconds(long clock, long wrap) {
    return (float) Math.floorMod(clock, wrap) / 1000f;
  }

  static String bits(float f) {
    return Integer.toString(Float.floatToRawIntBits(f));
  }

  public static void main(String[] args) {
    looks = new byte[WALK_MAX + 1];
    for (int k = 1; k <= WALK_MAX; k++) looks[k] = (byte) ((looks[k - 1] + step(k)) % 3);

    StringBuilder out = new StringBuilder();
    SplittableRandom rnd = new SplittableRandom(20261215L);
    long[] blocks = new long[400];
    for (int i = 0; i < 60; i++) blocks[i] = i - 20;
    for (int i = 60; i < blocks.length; i++) {
      int kind = i % 4;
      if (kind == 0) blocks[i] = rnd.nextLong(-WALK_MAX - 10, WALK_MAX + 10);
      else if (kind == 1) blocks[i] = rnd.nextLong(26800, 27000);
      else if (kind == 2) blocks[i] = WALK_MAX - 3 + rnd.nextInt(8);
      else blocks[i] = rnd.nextLong(-(1L << 37), 1L << 37);
    }
    for (long b : blocks) out.append("step ").append(b).append(' ').append(step(b)).append('\n');
    // In order of distance from block 0, so a remembered walk goes each way only once.
    long[] byDistance = java.util.Arrays.stream(blocks).boxed()
        .sorted(java.util.Comparator.comparingLong(Math::abs)).mapToLong(Long::longValue).toArray();
    for (long b : byDistance) out.append("look ").append(b).append(' ').append(look(b)).append('\n');

    long[] edges = {0, 1, 349, 350, 351, 699, 700, 701, 39299, 39300, 39301, 39650, 39999};
    for (int i = 0; i < 600; i++) {
      long t;
      if (i < 200) t = rnd.nextLong(-(1L << 40), 1L << 40);
      else if (i < 400) t = (1L << 30) + rnd.nextLong(-20000000L, 20000000L);
      else t = 40000L * rnd.nextLong(-(1L << 37), 1L << 37) + edges[i % edges.length] * (i % 2 == 0 ? 1 : -1);
      if (i == 0) t = 1L << 30;
      if (i == 1) t = (1L << 52) - 1;
      if (i == 2) t = -(1L << 52) + 1;
      out.append("clock ").append(t).append(' ').append(floorDiv(t, 40000)).append(' ')
          .append(look(floorDiv(t, 40000))).append(' ').append(bits(edgeFade(t, 40000))).append(' ')
          .append(bits(edgeFade(t, 3600000))).append(' ').append(bits(shaderSeconds(t, 3600000))).append(' ')
          .append(bits(shaderSeconds(t, 40000))).append('\n');
    }
    for (long s = -2; s <= 702; s++) {
      out.append("dip ").append(s).append(' ').append(bits(tapFade(s))).append(' ').append(bits(inFade(s)))
          .append('\n');
    }
    System.out.print(out);
  }
}
