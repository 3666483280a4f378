// The file server's request line, as a peer's bytes come in: taken whole, one byte at a time or
// in the server's pieces, the bytes leave the same line in the same place (whole, too long, or
// waiting for more), without its carriage returns or its line feed and within 512 bytes; the
// id the line asks for passes the id rule, and the program's own request for that id asks for
// it again.
#include <string>

#include "filesrv/ids.h"
#include "filesrv/server.h"
#include "fuzzing.h"

using namespace palimbrosa;

namespace {

struct Taken {
  filesrv::LineTake how = filesrv::LineTake::kMore;
  std::string line;
};

Taken takeInPieces(std::string_view bytes, size_t piece) {
  Taken t;
  for (size_t at = 0; at < bytes.size() && t.how == filesrv::LineTake::kMore; at += piece)
    t.how = filesrv::TakeLineBytes(t.line, bytes.substr(at, piece));
  return t;
}

// What the bytes make of the line: up to the first line feed, the bytes other than carriage
// returns, of which there may be 512.
filesrv::LineTake expected(std::string_view bytes) {
  size_t kept = 0;
  for (const char c : bytes) {
    if (c == '\n') return filesrv::LineTake::kWhole;
    if (c != '\r' && ++kept > 512) return filesrv::LineTake::kTooLong;
  }
  return filesrv::LineTake::kMore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const Taken whole = fuzz::Bounded(size, [&] { return takeInPieces(bytes, size + 1); });
  FUZZ_CHECK(whole.how == expected(bytes));
  FUZZ_CHECK(whole.line.size() <= 512 && whole.line.find_first_of("\r\n") == std::string::npos);
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{513}}) {
    const Taken t = takeInPieces(bytes, piece);
    FUZZ_CHECK(t.how == whole.how && t.line == whole.line);
  }
  // The server answers a line that is whole, or that the stream's end cut short.
  if (whole.how == filesrv::LineTake::kTooLong) return 0;
  const std::string_view id = filesrv::RequestedId(whole.line);
  if (id.empty()) return 0;
  FUZZ_CHECK(filesrv::OkId(id) && whole.line.starts_with("GET "));
  Taken asked;
  FUZZ_CHECK(filesrv::TakeLineBytes(asked.line, "GET " + std::string(id) + "\n") ==
             filesrv::LineTake::kWhole);
  FUZZ_CHECK(filesrv::RequestedId(asked.line) == id);
  return 0;
}
