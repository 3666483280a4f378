/*
 * Checks that ids are accepted or refused as expected, that a file's opening bytes decide its
 * kind, and that a content id comes from the SHA-1 of what a descriptor yields. The first two run
 * tables of cases and name the failing row. The kind table builds its tagged files with id3, whose
 * size decides whether the audio mark is still within the bytes Sniff is given.
 */
#include "filesrv/ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace palimbrosa::filesrv {
namespace ids_test {

TEST(FileIds, DeviceNamesLengthAndCharacters) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"con", false},
      {"Aux", false},
      {"LPT1", false},
      {"com9", false},
      {"nul", false},
      {"prn", false},
      {std::string(65, 'a'), false},
      {"a.b", false},
      {"", false},
      {"COM10", true},
      {"CONS", true},
      {"LPT", true},
      {"COMx", true},
      {std::string(64, 'a'), true},
      {"a9993e364706816a", true},
      {"Az09-_", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OkId(c.id), c.ok) << c.id;
}

// An ID3v2 header announcing a tag of size bytes, padded with zeros up to it.
std::string id3(size_t size) {
  // The size goes out seven bits to a byte, highest first, so no size byte has its top bit set:
  // 3000 is 23 * 128 + 56 and becomes 0, 0, 23, 56. It leaves out the ten header bytes, so audio
  // after that tag starts at offset 3010. With a 6000-byte tag it starts at 6010, which the
  // 4096-byte cut hides.
  std::string s = "ID3";
  s += '\x04';
  s += '\0';
  s += '\0';
  for (int shift : {21, 14, 7, 0})
    s += static_cast<char>((size >> shift) & 0x7F);
  return s + std::string(size, '\0');
}

TEST(FileKinds, FirstBytes) {
  // The page header is 28 bytes, so OpusHead right after it starts at 28, and behind 120 more
  // zeros at 148.
  const std::string ogg = "OggS" + std::string(24, '\0');
  const struct {
    const char* what;
    std::string bytes;
    std::string kind;
  } cases[] = {
      {"ID3v2 then MP3", id3(100) + "\xFF\xFB\x90\x00", "mp3"},
      {"ADTS behind a 3000-byte tag", id3(3000) + "\xFF\xF1\x50\x80", "aac"},
      {"ADTS behind a 6000-byte tag", id3(6000) + "\xFF\xF1\x50\x80", "mp3"},
      {"a bare ID3 mark", "ID3", "mp3"},
      {"Ogg with OpusHead in its first page", ogg + "OpusHead" + std::string(40, '\0'), "opus"},
      {"Ogg with Vorbis", ogg + "\x01vorbis" + std::string(40, '\0'), "ogg"},
      {"OpusHead past 128 bytes", ogg + std::string(120, '\0') + "OpusHead", "ogg"},
      {"RIFF/WAVE of 11 bytes", std::string("RIFF\0\0\0\0WAV", 11), ""},
      {"RIFF/WAVE of 12 bytes", std::string("RIFF\0\0\0\0WAVE", 12), "wav"},
      {"FLAC", "fLaC\0\0\0\x22", "flac"},
      {"MP4 box",
       std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "m4a"},
      {"ADTS", "\xFF\xF1\x50\x80", "aac"},
      {"MPEG layer 3", "\xFF\xFB\x90\x00", "mp3"},
      {"MPEG sync with layer 0", "\xFF\xE0\x00\x00", ""},
      {"text", "# a playlist\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    // Callers look at the first 4096 bytes only.
    EXPECT_EQ(Sniff(std::string_view(c.bytes).substr(0, 4096)), c.kind) << c.what;
  }
}

TEST(FileIds, ContentIdIsTheFirstSixteenDigitsOfSha1) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  // Without this close the pipe would never report its end, and ContentId would wait for more
  // bytes.
  close(p[1]);
  const auto digest = ContentId(p[0]);
  close(p[0]);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest->id, "a9993e364706816a");
  EXPECT_EQ(digest->bytes, 3);
}

}  // namespace ids_test
}  // namespace palimbrosa::filesrv
