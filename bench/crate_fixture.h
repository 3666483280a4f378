#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::bench {

// A crate.json of n measured tracks alike (128 BPM, a beat grid, a key), with the given options
// object, for the benchmarks that look through a full crate.
inline std::string measuredCrate(int n, std::string_view opts) {
  std::string tracks;
  for (int i = 0; i < n; i++) {
    tracks += (i ? "," : "") + std::string(R"({"id":"track)") + std::to_string(i) +
              R"(","title":"A song of the crate","artist":"Somebody","ext":"mp3","size":5000000,)"
              R"("durMs":200000,"bpm":128,"firstMs":300,"lastMs":190000,"grid":true,)"
              R"("beatMs":120,"beatPer":468.75,"keyOk":true,"key":9,"keyConf":0.8})";
  }
  return R"({"v":1,"opts":)" + std::string(opts) + R"(,"tracks":[)" + tracks + "]}";
}

}  // namespace palimbrosa::bench
