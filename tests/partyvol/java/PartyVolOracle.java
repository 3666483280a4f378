// The phones' linear volume rule in Java's own int and float arithmetic, for the differential
// test of partyvol::Apply. Requests are "apply from to own max", one a line, up to a line "go";
// the answers follow one a line, then "done".

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

public class PartyVolOracle {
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
      for (String request : batch) {
        String[] f = request.split(" ");
        out.println(apply(Integer.parseInt(f[1]), Integer.parseInt(f[2]),
                          Integer.parseInt(f[3]), Integer.parseInt(f[4])));
      }
      out.println("done");
      out.flush();
      batch.clear();
    }
  }

  static int apply(int from, int to, int own, int max) {
    if (max <= 0 || to <= 0) return 0;
    if (from < 0 || own < 0) {
      float g = (float) (to * max) / 100f;
      double floor = Math.floor(g);
      long h = (long) floor;
      if (g - floor >= 0.5) h++;
      h = Math.max(Integer.MIN_VALUE, Math.min(Integer.MAX_VALUE, h));
      return Math.max(0, Math.min(max, (int) h));
    }
    if (to == from) return Math.min(own, max);
    long d64 = Math.round((double) ((to - from) * max) / 100.0);
    int d = (int) d64;
    if (d == 0) d = to > from ? 1 : -1;
    return Math.max(0, Math.min(max, own + d));
  }
}
