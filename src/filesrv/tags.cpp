#include "filesrv/tags.h"

#include <algorithm>
#include <cstdint>

#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfile.h>
#include <taglib/tfilestream.h>

#include "jrt/utf8.h"

namespace palimbrosa::filesrv {

namespace {

constexpr int kTitleMax = 120;
constexpr int kArtistMax = 80;
constexpr uint32_t kTagBodyMax = 1048576;

// A file that is nothing but the stream under an ID3v2 tag: TagLib's tag reader needs a File,
// and every file type of its own would read the audio too.
class TagOnly : public TagLib::File {
 public:
  explicit TagOnly(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// The first string of the first frame of the id, in UTF-8; empty when there is none.
std::string firstText(const TagLib::ID3v2::Tag& tag, const char* id) {
  const auto& frames = tag.frameListMap();
  auto it = frames.find(id);
  if (it == frames.end() || it->second.isEmpty()) return "";
  const auto* text =
      dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
  if (!text || text->fieldList().isEmpty()) return "";
  return text->fieldList().front().to8Bit(true);
}

uint32_t syncsafeAt(const TagLib::ByteVector& b, unsigned at) {
  uint32_t n = 0;
  for (unsigned i = 0; i < 4; i++)
    n = n << 7 | (static_cast<unsigned char>(b[at + i]) & 0x7F);
  return n;
}

// The tag at the start of the file, as TagLib should see it: its header and body (at most
// 1 MiB, what there is of it). TagLib leaves its extended header out of the frames' length as
// well as skipping it, so the frames at the end of a tag without padding would be lost; zero
// padding of the extended header's size, announced in the tag's size, gives them back.
TagLib::ByteVector tagBytes(const std::string& path) {
  TagLib::FileStream file(path.c_str(), true);
  if (!file.isOpen()) return {};
  TagLib::ByteVector head = file.readBlock(10);
  if (head.size() < 10 || !head.startsWith("ID3")) return {};
  const int version = static_cast<unsigned char>(head[3]);
  const uint32_t size = syncsafeAt(head, 6);
  if (version < 2 || version > 4 || size == 0) return {};
  TagLib::ByteVector body = file.readBlock(std::min<uint32_t>(size, kTagBodyMax));
  if ((head[5] & 0x40) && version >= 3 && body.size() >= 4) {
    const uint32_t extended = version == 3 ? 4 + body.toUInt(0U, true) : syncsafeAt(body, 0);
    if (extended <= body.size()) body.append(TagLib::ByteVector(extended, '\0'));
  }
  // The size announced is what was read: a frame that runs past the bytes there is skipped
  // rather than read short.
  const uint32_t announced = body.size();
  for (unsigned i = 0; i < 4; i++) {
    head[6 + i] = static_cast<char>((announced >> (7 * (3 - i))) & 0x7F);
  }
  head.append(body);
  return head;
}

Titles id3Titles(const std::string& path) {
  TagLib::ByteVector bytes = tagBytes(path);
  if (bytes.isEmpty()) return {};
  TagLib::ByteVectorStream stream(bytes);
  TagOnly file(&stream);
  // Version 2.2 frames (TT2, TP1) are read under their 2.3 names.
  const TagLib::ID3v2::Tag tag(&file, 0);
  return {firstText(tag, "TIT2"), firstText(tag, "TPE1")};
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Titles ReadTags(const std::string& path, std::string_view name) {
  Titles t = id3Titles(path);
  if (t.title.empty()) t = fromName(name, t.artist);
  return {clean(t.title, kTitleMax), clean(t.artist, kArtistMax)};
}

Titles fromName(std::string_view name, std::string_view artist) {
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::string text(name);
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  const std::string_view whole = trimBlanks(text);
  if (artist.empty()) {
    const size_t dash = whole.find(" - ");
    if (dash != std::string_view::npos && dash > 0 && dash + 3 < whole.size()) {
      return {std::string(trimBlanks(whole.substr(dash + 3))),
              std::string(trimBlanks(whole.substr(0, dash)))};
    }
  }
  return {std::string(whole), std::string(artist)};
}

std::string clean(std::string_view text, int max) {
  std::string kept;
  int count = 0;
  for (size_t i = 0; i < text.size() && count < max;) {
    const jrt::detail::Rune r = jrt::detail::DecodeRune(text, i);
    const std::string_view bytes = text.substr(i, static_cast<size_t>(r.size));
    i += static_cast<size_t>(r.size);
    if (r.cp < 0x20 || r.cp == 0x7F || r.cp == jrt::detail::kReplacement) continue;
    kept += bytes;
    count++;
  }
  return std::string(trimBlanks(kept));
}

}  // namespace palimbrosa::filesrv
