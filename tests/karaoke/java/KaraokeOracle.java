// The Java platform's answers for the differential tests of the karaoke package's text helpers:
// the regular-expression word boundary, whole-word removal, and title matching's text steps
// written with java.util.regex as the phones write them. Needs a JDK of 19 or later, whose \b
// counts only ASCII word characters. Run in single-file source mode by the test binary: it reads
// a batch of requests, one a line, up to a line "go", then writes one answer a line and "done".
// Texts travel as hexadecimal UTF-16 units, four digits each.

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public class KaraokeOracle {
  static final String[] QUERY_DECOR = {"official", "music", "video", "audio", "hd", "hq", "4k",
      "lyrics", "lyric", "visualiser", "visualizer", "remastered", "mv", "full", "version", "clip",
      "officiel", "officielle"};
  static final String[] SEARCH_DECOR = {"official", "video", "audio", "hd", "4k", "lyrics",
      "lyric", "remastered", "mv"};
  static final String[] BARE_DECOR = {"official", "video", "audio", "hd", "4k", "lyrics", "lyric",
      "remastered", "mv", "full song"};
  static final Set<String> STOP_WORDS = Set.of("the", "a", "an", "of", "and", "feat", "ft",
      "official", "video", "audio", "hd", "4k", "lyrics", "music", "version", "karaoke",
      "instrumental", "with", "in", "on", "to", "by", "mv", "remastered");

  static Pattern wordsPattern(String[] words) {
    return Pattern.compile("(?i)\\b(?:" + String.join("|", words) + ")\\b");
  }

  static final Pattern BOUNDARY = Pattern.compile("\\b");
  static final Pattern QUERY_WORDS = wordsPattern(QUERY_DECOR);
  static final Pattern SEARCH_WORDS = wordsPattern(SEARCH_DECOR);
  static final Pattern BARE_WORDS = wordsPattern(BARE_DECOR);
  static final Pattern ANY_BRACKETS = Pattern.compile("\\s*[\\(\\[\\{][^\\)\\]\\}]*[\\)\\]\\}]");
  static final Pattern ROUND_SQUARE = Pattern.compile("\\s*[\\(\\[][^\\)\\]]*[\\)\\]]");
  static final Pattern FEAT_TAIL = Pattern.compile("(?i)\\b(?:feat|ft)\\.?\\s.*$");
  static final Pattern SPACES = Pattern.compile("\\s+");
  static final Pattern PIPE_SPLIT = Pattern.compile("\\s*\\|\\s*");
  static final Pattern DASH_SPLIT = Pattern.compile("\\s+[-\u2013\u2014:]\\s+");
  static final Pattern JUNK_HEAD = Pattern.compile("^[\\s\\-\u2013\u2014:\"'`]+");
  static final Pattern JUNK_TAIL = Pattern.compile("[\\s\\-\u2013\u2014:\"'`]+$");
  static final Pattern PIPE_TAIL = Pattern.compile("\\s*\\|.*$");
  static final Pattern PIPE_ONLY = Pattern.compile("\\|");
  static final Pattern WORD_SPLIT = Pattern.compile("[^\\p{L}\\p{M}\\p{N}']+");
  static final Pattern ACCENTS = Pattern.compile("[\u0300-\u036f]");
  static final Pattern EDGE_QUOTES = Pattern.compile("^'+|'+$");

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
      case "bound": {
        // One digit per UTF-16 index, 0 to the length: whether \b matches there; "-" inside a
        // surrogate pair.
        String s = text(f[1]);
        Matcher m = BOUNDARY.matcher(s).useTransparentBounds(true).useAnchoringBounds(false);
        for (int i = 0; i <= s.length(); i++) {
          if (i > 0 && i < s.length() && Character.isHighSurrogate(s.charAt(i - 1))
              && Character.isLowSurrogate(s.charAt(i))) {
            sb.append('-');
            continue;
          }
          m.region(i, s.length());
          sb.append(m.lookingAt() ? '1' : '0');
        }
        break;
      }
      case "words": {
        String s = text(f[1]);
        units(QUERY_WORDS.matcher(s).replaceAll(" "), sb);
        sb.append(' ');
        units(SEARCH_WORDS.matcher(s).replaceAll(" "), sb);
        sb.append(' ');
        units(BARE_WORDS.matcher(s).replaceAll(" "), sb);
        break;
      }
      case "title": {
        String s = text(f[1]);
        String[] q = query(s);
        units(q[0], sb);
        sb.append(' ');
        units(q[1], sb);
        sb.append(' ');
        units(stripDecor(s), sb);
        sb.append(' ');
        units(songBare(s), sb);
        sb.append(' ');
        units(songCore(s), sb);
        for (String w : words(s)) {
          sb.append(' ');
          units(w, sb);
        }
        break;
      }
      default: sb.append("unknown request ").append(f[0]);
    }
  }

  // The artist and the track a title asks the lyrics service for.
  static String[] query(String title) {
    String s = ANY_BRACKETS.matcher(title).replaceAll(" ");
    s = QUERY_WORDS.matcher(s).replaceAll(" ");
    s = FEAT_TAIL.matcher(s).replaceAll(" ");
    s = SPACES.matcher(s).replaceAll(" ").trim();
    String[] pipes = PIPE_SPLIT.split(s);
    if (pipes.length > 1) s = pipes[0] + " - " + pipes[1];
    String[] parts = DASH_SPLIT.split(s, 2);
    if (parts.length == 2) {
      String artist = clean(parts[0]);
      String track = clean(parts[1]);
      if (!artist.isEmpty() && !track.isEmpty()) return new String[] {artist, track};
    }
    return new String[] {"", clean(s)};
  }

  static String clean(String piece) {
    String s = JUNK_HEAD.matcher(piece).replaceAll("");
    s = JUNK_TAIL.matcher(s).replaceAll("");
    s = SPACES.matcher(s).replaceAll(" ").trim();
    return guard(s, 80);
  }

  // The phones' text guard: trimmed, tab and line feed to blanks, other controls dropped, at
  // most n units, never half a pair, trimmed again.
  static String guard(String s, int n) {
    s = s.trim();
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < s.length() && b.length() < n; i++) {
      char c = s.charAt(i);
      if (c == '\t' || c == '\n') b.append(' ');
      else if (c >= 32) b.append(c);
    }
    if (b.length() > 0 && Character.isHighSurrogate(b.charAt(b.length() - 1))) {
      b.setLength(b.length() - 1);
    }
    return b.toString().trim();
  }

  static String stripDecor(String title) {
    String s = ROUND_SQUARE.matcher(title).replaceAll(" ");
    s = SEARCH_WORDS.matcher(s).replaceAll(" ");
    s = PIPE_TAIL.matcher(s).replaceAll("");
    return SPACES.matcher(s).replaceAll(" ").trim();
  }

  static String songBare(String text) {
    String s = ROUND_SQUARE.matcher(text).replaceAll(" ");
    s = BARE_WORDS.matcher(s).replaceAll(" ");
    return SPACES.matcher(s).replaceAll(" ").trim();
  }

  static String songCore(String title) {
    String[] pieces = PIPE_ONLY.split(title);
    if (pieces.length == 0) return "";
    String core = songBare(pieces[0]);
    if (pieces.length >= 2 && words(core).size() < 2) return songBare(pieces[0] + " " + pieces[1]);
    return core;
  }

  static Set<String> words(String text) {
    String s = Normalizer.normalize(text, Normalizer.Form.NFD);
    s = ACCENTS.matcher(s).replaceAll("").toLowerCase(Locale.US);
    Set<String> set = new TreeSet<>();
    for (String piece : WORD_SPLIT.split(s)) {
      String w = EDGE_QUOTES.matcher(piece).replaceAll("");
      if (w.length() >= 2 && !STOP_WORDS.contains(w)) set.add(w);
    }
    return set;
  }

  static String text(String hex) {
    char[] cs = new char[hex.length() / 4];
    for (int i = 0; i < cs.length; i++) {
      cs[i] = (char) Integer.parseInt(hex.substring(4 * i, 4 * i + 4), 16);
    }
    return new String(cs);
  }

  static void units(String s, StringBuilder sb) {
    for (int i = 0; i < s.length(); i++) {
      String h = Integer.toHexString(s.charAt(i));
      for (int k = h.length(); k < 4; k++) sb.append('0');
      sb.append(h);
    }
  }
}
