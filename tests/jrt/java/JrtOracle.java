// The Java platform's answers for the differential tests of the jrt package. Run in single-file
// source mode by the test binary: it reads a batch of requests, one a line, up to a line "go",
// then writes one answer a line and "done". Texts and bytes travel as hexadecimal.

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.regex.Pattern;

public class JrtOracle {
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
      case "dstr": sb.append(Double.toString(Double.longBitsToDouble(Long.parseUnsignedLong(f[1], 16)))); break;
      case "fstr": sb.append(Float.toString(Float.intBitsToFloat(Integer.parseUnsignedInt(f[1], 16)))); break;
      case "parse": {
        try {
          double d = Double.parseDouble(text(f[1]));
          sb.append(Double.isNaN(d) ? "NaN" : Long.toHexString(Double.doubleToRawLongBits(d)));
        } catch (NumberFormatException e) {
          sb.append("refused");
        }
        break;
      }
      case "dcast": {
        double d = Double.longBitsToDouble(Long.parseUnsignedLong(f[1], 16));
        sb.append((int) d).append(' ').append((long) d).append(' ').append(Math.round(d));
        break;
      }
      case "fround": sb.append(Math.round(Float.intBitsToFloat(Integer.parseUnsignedInt(f[1], 16)))); break;
      case "l2i": sb.append((int) Long.parseLong(f[1])); break;
      case "random": random(Long.parseLong(f[1]), f[2], sb); break;
      case "units": {
        String s = text(f[1]);
        sb.append(s.length()).append(' ');
        units(s, sb);
        break;
      }
      case "cut": {
        String s = text(f[1]);
        int n = Math.max(0, Math.min(Integer.parseInt(f[2]), s.length()));
        hex(s.substring(0, n).getBytes(StandardCharsets.UTF_8), sb);
        break;
      }
      case "fromunits": {
        char[] cs = new char[f[1].length() / 4];
        for (int i = 0; i < cs.length; i++) cs[i] = (char) Integer.parseInt(f[1].substring(4 * i, 4 * i + 4), 16);
        hex(new String(cs).getBytes(StandardCharsets.UTF_8), sb);
        break;
      }
      case "trim": hex(text(f[1]).trim().getBytes(StandardCharsets.UTF_8), sb); break;
      case "compare": sb.append(text(f[1]).compareTo(text(f[2]))); break;
      case "split": {
        String[] parts = text(f[1]).split(Pattern.quote(String.valueOf((char) Integer.parseInt(f[2]))));
        sb.append(parts.length);
        for (String p : parts) {
          sb.append(' ');
          hex(p.getBytes(StandardCharsets.UTF_8), sb);
        }
        break;
      }
      case "lower": {
        String s = text(f[1]);
        sb.append(s.codePoints().allMatch(Character::isDefined) ? "known " : "unknown ");
        hex(s.toLowerCase(Locale.ROOT).getBytes(StandardCharsets.UTF_8), sb);
        break;
      }
      case "lowermap": {
        // Every code point that Character.toLowerCase changes, as "cp:lower", in order.
        for (int cp = 0; cp <= Character.MAX_CODE_POINT; cp++) {
          int lower = Character.toLowerCase(cp);
          if (lower != cp) sb.append(Integer.toHexString(cp)).append(':').append(Integer.toHexString(lower)).append(' ');
        }
        break;
      }
      case "defined": sb.append(Character.isDefined(Integer.parseInt(f[1], 16)) ? "known" : "unknown"); break;
      case "digits": {
        // Character.digit of every char for one radix, as "ch:value" where the value is not -1.
        int radix = Integer.parseInt(f[1]);
        for (int ch = 0; ch <= 0xFFFF; ch++) {
          int v = Character.digit((char) ch, radix);
          if (v != -1) sb.append(Integer.toHexString(ch)).append(':').append(v).append(' ');
        }
        break;
      }
      case "decode": units(new String(bytes(f[1]), StandardCharsets.UTF_8), sb); break;
      case "parseint": {
        try {
          String s = text(f[1]);
          sb.append(f[2].equals("32") ? Integer.parseInt(s) : Long.parseLong(s));
        } catch (NumberFormatException e) {
          sb.append("refused");
        }
        break;
      }
      case "sortd": {
        // Doubles as bits, comma separated; answered sorted, every NaN as "NaN".
        String[] parts = f[1].split(",");
        double[] d = new double[parts.length];
        for (int i = 0; i < d.length; i++) d[i] = Double.longBitsToDouble(Long.parseUnsignedLong(parts[i], 16));
        java.util.Arrays.sort(d);
        for (double x : d) sb.append(Double.isNaN(x) ? "NaN" : Long.toHexString(Double.doubleToRawLongBits(x))).append(' ');
        break;
      }
      case "jsonnum": jsonNumber(text(f[1]), sb); break;
      default: sb.append("unknown request ").append(f[0]);
    }
  }

  // Calls separated by commas: "i" nextInt(), "n<bound>" nextInt(bound), "l" nextLong(),
  // "d" nextDouble() (answered as its bits), "b" nextBoolean() (answered as 1 or 0).
  static void random(long seed, String calls, StringBuilder sb) {
    Random r = new Random(seed);
    for (String call : calls.split(",")) {
      switch (call.charAt(0)) {
        case 'i': sb.append(r.nextInt()); break;
        case 'n': sb.append(r.nextInt(Integer.parseInt(call.substring(1)))); break;
        case 'l': sb.append(r.nextLong()); break;
        case 'd': sb.append(Long.toHexString(Double.doubleToRawLongBits(r.nextDouble()))); break;
        case 'b': sb.append(r.nextBoolean() ? 1 : 0); break;
        default: sb.append('?');
      }
      sb.append(' ');
    }
  }

  // How the phones' lenient readers take a JSON number literal: an integer that fits a long as
  // it is, anything else as a double. Answered as "long int string double-bits", with
  // "refused" where a reader refuses and "default" where optDouble falls back.
  static void jsonNumber(String t, StringBuilder sb) {
    Long exact = null;
    if (t.indexOf('.') < 0 && t.indexOf('e') < 0 && t.indexOf('E') < 0) {
      try {
        exact = Long.parseLong(t);
      } catch (NumberFormatException e) {
        exact = null;
      }
    }
    double d = Double.parseDouble(t);
    boolean huge = Double.isInfinite(d);
    sb.append(exact != null ? exact : (long) d).append(' ');
    if (exact != null) sb.append((int) (long) exact); else if (huge) sb.append("refused"); else sb.append((int) d);
    sb.append(' ');
    if (exact != null) sb.append(exact); else if (huge) sb.append("refused"); else sb.append(Double.toString(d));
    sb.append(' ').append(huge ? "default" : Long.toHexString(Double.doubleToRawLongBits(d)));
  }

  static byte[] bytes(String hex) {
    byte[] b = new byte[hex.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    return b;
  }

  static String text(String hex) { return new String(bytes(hex), StandardCharsets.UTF_8); }

  static final char[] HEX = "0123456789abcdef".toCharArray();

  static void hex(byte[] b, StringBuilder sb) {
    for (byte x : b) sb.append(HEX[(x >> 4) & 15]).append(HEX[x & 15]);
  }

  static void units(String s, StringBuilder sb) {
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      sb.append(HEX[c >> 12]).append(HEX[(c >> 8) & 15]).append(HEX[(c >> 4) & 15]).append(HEX[c & 15]);
    }
  }
}
