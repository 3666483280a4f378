/*
 * Decides which ids may be used, recognises music by its bytes and derives ids from content. Sniff
 * compares signatures at fixed places and looks behind an ID3v2 tag when there is one. ContentId
 * reads a descriptor through ContentHash, which can also be fed piece by piece, so both ways give
 * the same id for the same bytes. Failures carry either a code with fixed words or kOther with
 * text of their own.
 */
#include "filesrv/ids.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "wire/guard.h"

namespace palimbrosa::filesrv {

namespace {

// Upper and lower case count as the same, and the whole id must match: "com1" is a device name,
// "COM10" is not.
bool isDeviceName(std::string_view id) {
  std::string up(id);
  for (char& c : up)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(up[3]));
}

unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool adtsAt(std::string_view s, size_t i) {
  // The mask keeps the sync bits and the two layer bits, which are zero in ADTS. FF F1 therefore
  // matches and the MP3 header FF FB does not.
  return s.size() >= i + 2 && byteAt(s, i) == 0xFF && (byteAt(s, i + 1) & 0xF6) == 0xF0;
}

// The kind of the audio behind an ID3v2 tag: AAC when an ADTS header follows it within the bytes
// given, else MP3, since a tag longer than the bytes looked at almost always precedes MP3 frames.
std::string kindBehindId3(std::string_view s) {
  if (s.size() < 10) return "mp3";
  // The tag size has seven bits in each of four bytes. 00 00 02 01 gives 2 * 128 + 1 = 257, so the
  // audio starts at 267 after the 10-byte header, or at 277 when the flag announces a 10-byte
  // footer.
  const size_t size = (byteAt(s, 6) & 0x7F) << 21 | (byteAt(s, 7) & 0x7F) << 14 |
                      (byteAt(s, 8) & 0x7F) << 7 | (byteAt(s, 9) & 0x7F);
  const size_t audio = size + ((byteAt(s, 5) & 0x10) ? 20 : 10);
  return adtsAt(s, audio) ? "aac" : "mp3";
}

}  // namespace

bool OkId(std::string_view id) {
  return wire::OkFileId(id) && !isDeviceName(id);
}

bool IsContentId(std::string_view id) {
  // Upper-case digits are refused because ContentHash::Id writes lower case only.
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Sniff(std::string_view b) {
  if (b.size() > kSniffBytes) b = b.substr(0, kSniffBytes);
  if (b.size() >= 3 && b.starts_with("ID3")) return kindBehindId3(b);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WAVE") return "wav";
  if (b.size() >= 4 && b.starts_with("fLaC")) return "flac";
  if (b.size() >= 4 && b.starts_with("OggS")) {
    // Opus and Vorbis share the Ogg container, so the signature alone cannot tell them apart; the
    // Opus header near the start does.
    return b.substr(0, 128).find("OpusHead") != std::string_view::npos ? "opus" : "ogg";
  }
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "m4a";
  if (adtsAt(b, 0)) return "aac";
  if (b.size() >= 2 && byteAt(b, 0) == 0xFF && (byteAt(b, 1) & 0xE0) == 0xE0 &&
      (byteAt(b, 1) & 0x06) != 0) {
    return "mp3";
  }
  return "";
}

std::string_view FaultText(Fault fault) {
  switch (fault) {
    case Fault::kNotMusic:
      return "not a music file every phone can play (MP3, M4A/AAC, FLAC, OGG/Opus or WAV)";
    case Fault::kTooBig:
      return "that song is too big to share (over 80 MB)";
    case Fault::kEmpty:
      return "empty file";
    case Fault::kBadId:
      return "the song's id is not one";
    case Fault::kBadAddress:
      return "the song's address is not on a home or party network";
    case Fault::kBadPort:
      return "the song's port is not one";
    case Fault::kGone:
      return "the sharing device no longer has this song";
    case Fault::kNoSize:
      return "the sharing device sent no size";
    case Fault::kOther:
      break;
  }
  return "";
}

Failure Fixed(Fault fault) {
  return Failure{fault, std::string(FaultText(fault))};
}

Failure Other(std::string text) {
  return Failure{Fault::kOther, std::move(text)};
}

struct ContentHash::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // ok must stay declared after ctx, since members are initialised in that order and this one uses
  // the context.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
};

ContentHash::ContentHash() : s_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
ContentHash::~ContentHash() = default;

void ContentHash::Add(const char* bytes, size_t n) {
  if (s_->ok) EVP_DigestUpdate(s_->ctx.get(), bytes, n);
}

std::string ContentHash::Id() {
  if (!s_->ok) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This ends the digest, so Id is called once, after the last Add.
  EVP_DigestFinal_ex(s_->ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Eight of the digest's bytes become 16 digits, the length IsContentId expects.
  for (unsigned i = 0; i < 8 && i < len; i++) {
    id += kHex[md[i] >> 4];
    id += kHex[md[i] & 0xF];
  }
  return id;
}

// The descriptor is neither rewound nor closed. An empty file gives an id with 0 bytes, not a
// failure.
Outcome<Digest> ContentId(int fd) {
  ContentHash hash;
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Other(std::string("reading for the content id: ") + std::strerror(errno));
    if (n == 0) break;
    hash.Add(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  std::string id = hash.Id();
  if (id.empty()) return Other("the content id's SHA-1 could not start");
  return Digest{std::move(id), total};
}

}  // namespace palimbrosa::filesrv
