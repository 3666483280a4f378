// A PC with a crate: an App whose data folder is a fresh temporary one, music files made by sox,
// crate.json written by hand, and the page's toasts and crate messages read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "app/dj/dj.h"
#include "peer.h"
#include "restore.h"
#include "tempdir.h"
#include "wire/codec.h"

namespace palimbrosa::app::djtest {

using testing::eventually;

inline constexpr const char* kAlice = "pc-00000000000000aa";

// A WAV file of ms milliseconds of a tone at hz (distinct tones make distinct files); its path.
inline std::string wav(const std::string& path, int hz, int ms = 200) {
  const std::string cmd = "sox -n -r 8000 -c 1 '" + path + "' synth " +
                          std::to_string(ms / 1000.0) + " sine " + std::to_string(hz) +
                          " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "sox could not make " << path;
  return path;
}

// A crate.json track as the file holds it.
inline std::string trackJson(const std::string& id, const std::string& title = "T") {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","ext":"wav","size":100})";
}

inline std::string crateJson(const std::vector<std::string>& tracks,
                             const std::string& opts = "{}") {
  std::string out = R"({"v":1,"opts":)" + opts + R"(,"tracks":[)";
  for (size_t i = 0; i < tracks.size(); i++)
    out += (i ? "," : "") + tracks[i];
  return out + "]}";
}

// n distinct valid ids: "t0", "t1", ...
inline std::vector<std::string> tracksNamed(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; i++)
    out.push_back(trackJson("t" + std::to_string(i)));
  return out;
}

struct CratePc {
  CratePc() { std::filesystem::create_directories(dir()); }

  testing::TempDir home;
  testing::Env xdg{"XDG_DATA_HOME", home.path()};
  testing::Peer pc{kAlice, "Alice"};

  // Where crate.json and the media folder live.
  std::string dir() const { return home.path() + "/Palimbrosa"; }
  std::string crateFile() const { return dir() + "/crate.json"; }
  Dj& dj() { return pc.app->djFacet(); }
  void say(const wire::Object& m) { pc.app->HandleMessage(wire::Encode(m)); }
  // The last crate the page was sent.
  wire::Object lastDj() {
    const std::vector<wire::Object> all = pc.page->named("dj");
    return all.empty() ? wire::Object{} : all.back();
  }
  wire::List crateRows() {
    say({{"m", "djOpen"}});
    return lastDj().at("crate").list();
  }
  wire::Object opts() {
    say({{"m", "djOpen"}});
    return lastDj().at("opts").object();
  }
  // The toasts as key, n and name.
  struct toast {
    std::string key;
    int64_t n = 0;
    std::string name;
    bool operator==(const toast&) const = default;
  };
  std::vector<toast> toasts() {
    std::vector<toast> out;
    for (const wire::Object& t : pc.page->named("toast")) {
      const wire::Object* vars = wire::OptObject(&t, "vars");
      out.push_back({wire::OptString(&t, "key", ""), wire::OptInt64(vars, "n", -1),
                     wire::OptString(vars, "name", "")});
    }
    return out;
  }
  // Whether that line is logged on the channel, waiting for it as long as a test waits.
  bool logged(const std::string& channel, const std::string& line) {
    return eventually([&] {
      for (const std::string& n : pc.notes(channel))
        if (n == line) return true;
      return false;
    });
  }
  int notesStarting(const std::string& channel, const std::string& prefix) {
    return static_cast<int>(pc.notesStarting(channel, prefix).size());
  }
};

inline void PrintTo(const CratePc::toast& t, std::ostream* os) {
  *os << t.key << " n " << t.n << " name \"" << t.name << "\"";
}

}  // namespace palimbrosa::app::djtest
