// The screen wall's planners as the phones compute them, in Java's own float, double, int and
// long arithmetic, for the differential test of engine::PlanGrid and engine::PlanMm. Requests,
// one a line up to a line "go"; the answers follow one a line, then "done":
//   grid WS HS GX GY seam fill pct              -> wallW DX DY sound none
//   mm WS HS GX GY seam fill pct UMS index      -> wallW DX DY sound WALLWS (or none)
//   r32 BITS  (a float's bits in hexadecimal)   -> Math.round(float) and the floor rule
//   r64 BITS  (a double's bits in hexadecimal)  -> (int) Math.round(double) and the floor rule
// A list is its numbers joined by commas, "-" when empty; UMS is "none" when missing.

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

public class WallPlanOracle {
  public static void main(String[] args) throws Exception {
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII), 1 << 16);
    PrintWriter out = new PrintWriter(System.out, false);
    List<String> batch = new ArrayList<>();
    for (String line; (line = in.readLine()) != null; ) {
      if (!line.equals("go")) {
        batch.add(line);
        continue;
      }
      for (String request : batch) out.println(answer(request.split(" ")));
      out.println("done");
      out.flush();
      batch.clear();
    }
  }

  static String answer(String[] f) {
    switch (f[0]) {
      case "grid":
        return planGrid(list(f[1]), list(f[2]), list(f[3]), list(f[4]), Integer.parseInt(f[5]),
                        f[6].equals("1"), Integer.parseInt(f[7])).toString();
      case "mm":
        return planMm(list(f[1]), list(f[2]), list(f[3]), list(f[4]), Integer.parseInt(f[5]),
                      list(f[8]), Integer.parseInt(f[9]), f[6].equals("1"),
                      Integer.parseInt(f[7])).toString();
      case "r32": {
        float x = Float.intBitsToFloat(Integer.parseUnsignedInt(f[1], 16));
        return Math.round(x) + " " + floorRule32(x);
      }
      case "r64": {
        double x = Double.longBitsToDouble(Long.parseUnsignedLong(f[1], 16));
        return (int) Math.round(x) + " " + floorRule64(x);
      }
      default:
        return "unknown request " + f[0];
    }
  }

  static int[] list(String s) {
    if (s.equals("none")) return null;
    if (s.equals("-")) return new int[0];
    return Arrays.stream(s.split(",")).mapToInt(Integer::parseInt).toArray();
  }

  static String text(int[] xs) {
    if (xs == null) return "none";
    if (xs.length == 0) return "-";
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < xs.length; i++) b.append(i > 0 ? "," : "").append(xs[i]);
    return b.toString();
  }

  // Rounding written out: floor, then up when the dropped part is a half or more.
  static int floorRule32(float x) {
    double w = x;
    if (Double.isNaN(w)) return 0;
    double f = Math.floor(w);
    if (w - f >= 0.5) f += 1;
    if (f >= Integer.MAX_VALUE) return Integer.MAX_VALUE;
    if (f <= Integer.MIN_VALUE) return Integer.MIN_VALUE;
    return (int) f;
  }

  static int floorRule64(double x) {
    if (Double.isNaN(x)) return 0;
    double f = Math.floor(x);
    if (x - f >= 0.5) f += 1;
    return (int) (long) f;  // (long) saturates, (int) keeps the low 32 bits
  }

  static final class Plan {
    int wallW;
    int[] dx;
    int[] dy;
    int sound;
    int[] wallWs;

    @Override
    public String toString() {
      return wallW + " " + text(dx) + " " + text(dy) + " " + sound + " " + text(wallWs);
    }
  }

  static int[] distinctSorted(int[] xs, int n) {
    return Arrays.stream(xs, 0, n).distinct().sorted().toArray();
  }

  static Plan planGrid(int[] ws, int[] hs, int[] gx, int[] gy, int seam, boolean fill,
                       int fillPct) {
    int n = Math.min(Math.min(ws.length, hs.length), Math.min(gx.length, gy.length));
    int[] cols = distinctSorted(gx, n);
    int[] rows = distinctSorted(gy, n);
    int[] colW = new int[cols.length];
    int[] rowH = new int[rows.length];
    for (int k = 0; k < n; k++) {
      int c = Arrays.binarySearch(cols, gx[k]);
      int r = Arrays.binarySearch(rows, gy[k]);
      colW[c] = Math.max(colW[c], ws[k]);
      rowH[r] = Math.max(rowH[r], hs[k]);
    }
    int[] colX = new int[cols.length];
    int[] rowY = new int[rows.length];
    for (int c = 0; c + 1 < cols.length; c++) colX[c + 1] = colX[c] + colW[c] + seam;
    for (int r = 0; r + 1 < rows.length; r++) rowY[r + 1] = rowY[r] + rowH[r] + seam;
    int W = 0;
    for (int w : colW) W += w;
    W += seam * (cols.length - 1);
    int H = 0;
    for (int h : rowH) H += h;
    H += seam * (rows.length - 1);

    int o;
    if (H < 1) {
      o = W;
    } else {
      o = Math.round((float) H * 16 / 9);
      if (o < 1) o = 1;
    }
    int t = Math.min(W, o);
    if (fill) {
      int v = Math.round((float) W / 0.55f);
      int p = Math.max(0, Math.min(100, fillPct));
      int reach = Math.min(Math.max(o, W), Math.max(v, W)) - t;
      t = t + Math.round((float) p / 100 * (float) reach);
      if (t < 1) t = 1;
    }
    int ph = Math.round((float) t * 9 * 0.0625f);

    Plan plan = new Plan();
    plan.wallW = t;
    plan.dx = new int[n];
    plan.dy = new int[n];
    long best = Long.MAX_VALUE;
    for (int k = 0; k < n; k++) {
      int c = Arrays.binarySearch(cols, gx[k]);
      int r = Arrays.binarySearch(rows, gy[k]);
      plan.dx[k] = (colW[c] - ws[k]) / 2 + colX[c] - (W - t) / 2;
      plan.dy[k] = (rowH[r] - hs[k]) / 2 + rowY[r] - (H - ph) / 2;
      int ex = colW[c] / 2 + colX[c] - W / 2;
      int ey = rowH[r] / 2 + rowY[r] - H / 2;
      long d = (long) ex * ex + (long) ey * ey;
      if (d < best) {
        best = d;
        plan.sound = k;
      }
    }
    return plan;
  }

  static Plan planMm(int[] ws, int[] hs, int[] gx, int[] gy, int seam, int[] ums, int index,
                     boolean fill, int fillPct) {
    int n = ws.length;
    boolean known = ums != null && ums.length == n && index >= 0 && index < n
        && hs.length == n && gx.length == n && gy.length == n;
    if (known) {
      for (int um : ums) known &= um >= 1;
    }
    if (!known) return planGrid(ws, hs, gx, gy, seam, fill, fillPct);
    int[] wu = new int[n];
    int[] hu = new int[n];
    for (int i = 0; i < n; i++) {
      wu[i] = (int) Math.round((double) ws[i] * ums[i]);
      hu[i] = (int) Math.round((double) hs[i] * ums[i]);
    }
    int seamU = (int) Math.round((double) seam * ums[0]);
    Plan p = planGrid(wu, hu, gx, gy, seamU, fill, fillPct);
    Plan plan = new Plan();
    plan.dx = new int[n];
    plan.dy = new int[n];
    plan.wallWs = new int[n];
    for (int j = 0; j < n; j++) {
      plan.dx[j] = (int) Math.round((double) p.dx[j] / ums[j]);
      plan.dy[j] = (int) Math.round((double) p.dy[j] / ums[j]);
      plan.wallWs[j] = (int) Math.round((double) p.wallW / ums[j]);
      if (plan.wallWs[j] < 1) plan.wallWs[j] = 1;
    }
    plan.wallW = plan.wallWs[index];
    plan.sound = p.sound;
    return plan;
  }
}
