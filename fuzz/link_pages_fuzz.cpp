// What the sites answer a pasted link with, as the links read it: a redirect's Location header
// (the first line of the input, after a short link of each site) and a music-streaming page (the
// rest). A redirect leads only to an https address on the sites a redirect may reach, and the
// search text from a page is guarded, within its cap and kept by the guard as it is.
#include "app/songs/links.h"
#include "fuzzing.h"
#include "jrt/text.h"
#include "wire/guard.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const size_t nl = bytes.find('\n');
  const std::string location(bytes.substr(0, nl));
  const std::string_view page = nl == std::string_view::npos ? "" : bytes.substr(nl + 1);
  fuzz::Bounded(size, [&] {
    for (const char* from : {"https://on.soundcloud.com/x1", "https://spotify.link/abc",
                             "https://music.youtube.com/watch?v=1"}) {
      const std::string next = app::RedirectNext(from, location);
      FUZZ_CHECK(next.empty() || (next.starts_with("https://") && app::redirectAllowed(next)));
    }
    for (const std::string& title : {std::string(), std::string("Song")}) {
      const std::string text = app::SpotifyPageText(title, page);
      FUZZ_CHECK(jrt::Len(text) <= 200 && wire::Text(text, 200) == text);
      FUZZ_CHECK(!title.empty() || text.empty() || page.find("og:title") != std::string::npos);
    }
    return 0;
  });
  return 0;
}
