/*
 * Writes small music files with handmade ID3 tags and checks the title and artist that ReadTags
 * finds, then checks clean on its own. The helpers nest: frame makes one text frame, tag puts a
 * header before the joined frames, and unsynchronised alters the frames in between. Where a tag
 * gives no usable title, the expected one comes from the name the file was picked under.
 */
#include "filesrv/tags.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace palimbrosa::filesrv {
namespace tags_test {

using testing::Mp3;
using testing::TempDir;
using testing::WriteFile;

// Seven bits go into each of four bytes, so it holds sizes below 2^28; 200 becomes 0, 0, 1, 72.
std::string syncsafe(size_t n) {
  std::string s;
  for (int shift : {21, 14, 7, 0})
    s += static_cast<char>((n >> shift) & 0x7F);
  return s;
}

// The highest byte comes first: 500 in four bytes is 0, 0, 1, 244.
std::string bigEndian(size_t n, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; i--)
    s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// A text frame of the version: encoding byte then the text's bytes.
std::string frame(int version, const std::string& id, char encoding, const std::string& text) {
  // The frame size counts the encoding byte too, so "Old Song" gives 9. Version 2 has a
  // three-letter id, a three-byte size and no flags; versions 3 and 4 have two flag bytes after a
  // four-byte size, which is syncsafe only in version 4.
  const std::string body = encoding + text;
  if (version == 2) return id + bigEndian(body.size(), 3) + body;
  const std::string size = version == 3 ? bigEndian(body.size(), 4) : syncsafe(body.size());
  return id + size + std::string(2, '\0') + body;
}

std::string tag(int version, char flags, const std::string& body) {
  // The size leaves out these ten header bytes. It is taken from the body as passed in, so an
  // unsynchronised body is counted with its added zeros, while the frame sizes inside it were set
  // before those were added.
  return "ID3" + std::string(1, static_cast<char>(version)) + std::string(1, '\0') + flags +
         syncsafe(body.size()) + body;
}

// Every 0xFF followed by a 0x00, as a tag written with unsynchronisation carries it.
std::string unsynchronised(const std::string& body) {
  std::string out;
  for (char c : body) {
    out += c;
    if (static_cast<unsigned char>(c) == 0xFF) out += '\0';
  }
  return out;
}

TEST(SongTitles, FromTagsElseFromTheName) {
  const std::string audio = Mp3(2000);
  // The space is character 120, so a cut there leaves a blank at the end, and the expected title
  // of 119 letters shows that it is trimmed.
  const std::string longTitle = std::string(119, 'A') + " " + std::string(80, 'B');
  // A version 2.4 extended header: its syncsafe size (6), one flag byte, no flags.
  const std::string extended = syncsafe(6) + std::string("\x01\x00", 2);
  // Two rows cut the file short. At 16 bytes only the tag header and six bytes of the frame header
  // remain, so nothing can be read. At 40 bytes the artist frame (bytes 10 to 24) is whole, but
  // the title frame, which starts at 25, keeps only four letters: the artist counts and the
  // partial title does not. The frame past the tag's end claims 500 bytes in a tag of 14.
  const struct {
    const char* what;
    std::string file;
    std::string picked;
    std::string title, artist;
  } cases[] = {
      {"untagged, artist - title", audio, "/music/Some_Artist - Great_Song.mp3", "Great Song",
       "Some Artist"},
      {"untagged, a dash first", audio, "C:\\music\\- Song.mp3", "- Song", ""},
      {"artist only in the tag", tag(3, 0, frame(3, "TPE1", 0, "Tag Artist")) + audio,
       "My_Band - Live.mp3", "My Band - Live", "Tag Artist"},
      {"version 2.2",
       tag(2, 0, frame(2, "TT2", 0, "Old Song") + frame(2, "TP1", 0, "Old Band")) + audio, "x.mp3",
       "Old Song", "Old Band"},
      {"version 2.3 with unsynchronisation",
       tag(3, '\x80',
           unsynchronised(frame(3, "TIT2", 0, "Caf\xFF") + frame(3, "TPE1", 0, "\xFFve"))) +
           audio,
       "x.mp3", "Caf\xC3\xBF", "\xC3\xBFve"},
      {"version 2.4 with an extended header",
       tag(4, '\x40', extended + frame(4, "TIT2", 3, "Zo\xC3\xAB") + frame(4, "TPE1", 3, "Band")) +
           audio,
       "x.mp3", "Zo\xC3\xAB", "Band"},
      {"UTF-16 marked big-endian under encoding 1",
       tag(3, 0, frame(3, "TIT2", 1, std::string("\xFE\xFF\x00H\x00\xE9", 6))) + audio, "x.mp3",
       "H\xC3\xA9", ""},
      {"a title of 200 characters", tag(3, 0, frame(3, "TIT2", 0, longTitle)) + audio, "x.mp3",
       std::string(119, 'A'), ""},
      {"controls dropped", tag(3, 0, frame(3, "TIT2", 0, " \x01Hi\x7Fthere ")) + audio, "x.mp3",
       "Hithere", ""},
      {"a truncated tag",
       tag(3, 0, frame(3, "TIT2", 0, "Lost") + std::string(900, 'z')).substr(0, 16),
       "Named_Song.mp3", "Named Song", ""},
      {"a frame past the tag's end",
       tag(3, 0, "TIT2" + bigEndian(500, 4) + std::string("\0\0\0Far", 6)) + audio,
       "Named_Song.mp3", "Named Song", ""},
      {"the file ending inside a frame",
       tag(4, 0,
           frame(4, "TPE1", 0, "Band") + frame(4, "TIT2", 0, "Far away" + std::string(40, 'x')))
           .substr(0, 40),
       "Named_Song.mp3", "Named Song", "Band"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // The files are named 0.mp3, 1.mp3 and so on, so a title taken from the path instead of from
    // picked would fail.
    const std::string path = dir.at(std::to_string(n++) + ".mp3");
    WriteFile(path, c.file);
    const Titles got = ReadTags(path, c.picked);
    EXPECT_EQ(got.title, c.title) << c.what;
    EXPECT_EQ(got.artist, c.artist) << c.what;
  }
}

TEST(SongTitles, CleanCountsCharactersNotBytes) {
  // Ten two-byte characters cut at four keep four whole ones; a bad byte is dropped.
  EXPECT_EQ(clean("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  // Both the stray 0xFF and a well-formed U+FFFD (EF BF BD) are dropped. The literal is split
  // because a hex escape takes in every hex digit after it, and b and c are hex digits.
  EXPECT_EQ(clean("a\xFF"
                  "b\xEF\xBF\xBD"
                  "c",
                  10),
            "abc");
}

}  // namespace tags_test
}  // namespace palimbrosa::filesrv
