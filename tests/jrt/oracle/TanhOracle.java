// Java's StrictMath.tanh as a test oracle for the voice arithmetic, in the request form of
// tests/jrt/java_oracle.h: a batch of lines, each a double's bits in hexadecimal, ended by "go";
// answered by the bits of each tanh, one a line, and "done".

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

public class TanhOracle {
  public static void main(String[] args) throws Exception {
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII), 1 << 16);
    PrintWriter out = new PrintWriter(System.out, false);
    List<String> batch = new ArrayList<>();
    for (String line; (line = in.readLine()) != null;) {
      if (!line.equals("go")) {
        batch.add(line);
        continue;
      }
      for (String request : batch) {
        double x = Double.longBitsToDouble(Long.parseUnsignedLong(request, 16));
        out.println(Long.toHexString(Double.doubleToRawLongBits(StrictMath.tanh(x))));
      }
      out.println("done");
      out.flush();
      batch.clear();
    }
  }
}
