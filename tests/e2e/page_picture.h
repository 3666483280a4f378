// The whole program's real page with a script of the test's own loaded after the controller, and
// pictures of its window on the test's X server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "program.h"
#include "ui/extract.h"

namespace palimbrosa::e2e {

// Pictures are test output, kept beside the test binary in the build folder.
inline std::filesystem::path outputDir() {
  std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "output";
  std::filesystem::create_directories(dir);
  return dir;
}

// The program's own pages laid out as it would lay them out, with tests/e2e/pages/<script>
// loaded after the controller: the program trusts the folder by its marker and shows this copy.
// The folder, or "" when it could not be made.
inline std::string layOutPageWith(const std::string& dataDir, const std::string& script) {
  base::Result<std::string> laid = ui::Extract(dataDir);
  if (!laid.ok()) return "";
  const std::filesystem::path dir = laid.value();
  std::string html = readWhole((dir / "index.html").string());
  const std::string controller = "<script src=\"app/app.js\"></script>\n";
  const size_t at = html.find(controller);
  if (at == std::string::npos) return "";
  html.insert(at + controller.size(), "<script src=\"" + script + "\"></script>\n");
  std::ofstream(dir / "index.html", std::ios::trunc) << html;
  std::filesystem::copy_file(std::filesystem::path(TEST_SOURCE_DIR) / "pages" / script,
                             dir / script);
  return dir.string();
}

// The window's picture, saved as <name>.png in outputDir(): its pixels as red, green and blue
// bytes, row by row; empty (width 0) when it could not be taken.
struct WindowPicture {
  int width = 0, height = 0;
  std::string bytes;  // the PPM file as read
  size_t start = 0;   // where its pixels begin
  uint32_t at(int x, int y) const {
    const size_t i = start + 3 * (static_cast<size_t>(y) * width + x);
    return uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
           uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
           static_cast<unsigned char>(bytes[i + 2]);
  }
};
// `display`: the X display the window is on, when not the environment's.
inline WindowPicture takeWindowPicture(const std::string& window, const std::string& name,
                                       const std::string& display = "") {
  const std::filesystem::path ppm = outputDir() / (name + ".ppm");
  const std::filesystem::path png = outputDir() / (name + ".png");
  const std::string on = display.empty() ? "" : " -display " + display;
  shellOutput("xwd -silent" + on + " -id " + window + " | xwdtopnm 2>/dev/null > " + ppm.string() +
              " && pnmtopng " + ppm.string() + " 2>/dev/null > " + png.string());
  WindowPicture pic;
  pic.bytes = readWhole(ppm.string());
  std::filesystem::remove(ppm);
  int maxval = 0;
  int used = 0;
  if (std::sscanf(pic.bytes.c_str(), "P6 %d %d %d%n", &pic.width, &pic.height, &maxval, &used) !=
          3 ||
      maxval != 255) {
    return {};
  }
  pic.start = static_cast<size_t>(used) + 1;  // one blank after the header
  if (pic.bytes.size() < pic.start + size_t{3} * pic.width * pic.height) return {};
  return pic;
}

// The newest visible window of the program on the X display `display`, saved as <name>.png in
// outputDir(); false when there was none, or no picture could be taken of it.
inline bool pictureOn(const std::string& display, const std::string& name) {
  std::string id = shellOutput("DISPLAY=" + display +
                               " xdotool search --onlyvisible --class Palimbrosa | tail -1");
  while (!id.empty() && id.back() == '\n')
    id.pop_back();
  return !id.empty() && takeWindowPicture(id, name, display).width > 0;
}

}  // namespace palimbrosa::e2e
