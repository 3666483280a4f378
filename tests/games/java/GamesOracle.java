// The Java platform's answers for the differential tests of the games package. Run in
// single-file source mode by the test binary: it reads a batch of requests, one a line, up to a
// line "go", then writes one answer a line and "done".
//
// Requests:
//   shuffle SEED N   the list 0..N-1 after Collections.shuffle with new Random(SEED), numbers
//                    separated by blanks (an empty line for N = 0)
//   splitws HEX      the UTF-8 text HEX after trim().split("\\s+"): the number of fields, then
//                    each field's UTF-8 in hexadecimal after a blank

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;

public class GamesOracle {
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
      StringBuilder sb = new StringBuilder();
      for (String request : batch) {
        sb.setLength(0);
        answer(request.split(" ", -1), sb);
        out.println(sb);
      }
      out.println("done");
      out.flush();
      batch.clear();
    }
  }

  static void answer(String[] f, StringBuilder sb) {
    switch (f[0]) {
      case "shuffle": shuffle(Long.parseLong(f[1]), Integer.parseInt(f[2]), sb); break;
      case "splitws": splitWS(text(f[1]), sb); break;
      default: throw new IllegalArgumentException("unknown request " + f[0]);
    }
  }

  static void shuffle(long seed, int n, StringBuilder sb) {
    List<Integer> list = new ArrayList<>();
    for (int i = 0; i < n; i++) list.add(i);
    Collections.shuffle(list, new Random(seed));
    for (int i = 0; i < n; i++) {
      if (i > 0) sb.append(' ');
      sb.append(list.get(i));
    }
  }

  static void splitWS(String text, StringBuilder sb) {
    String[] fields = text.trim().split("\\s+");
    sb.append(fields.length);
    for (String field : fields) {
      sb.append(' ');
      for (byte b : field.getBytes(StandardCharsets.UTF_8)) sb.append(String.format("%02x", b));
    }
  }

  static String text(String hex) {
    byte[] b = new byte[hex.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    return new String(b, StandardCharsets.UTF_8);
  }
}
