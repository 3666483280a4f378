#include <unistd.h>

#include <cstdio>
#include <string>

#include "win/launch.h"
#include "win/window.h"

namespace palimbrosa::entry {

// The fatal message: a dialog when there is a desktop (zenity), and always standard error.
void showFatal(const std::string& text) {
  const std::string msg =
      "Palimbrosa could not open its window.\n\n" + text +
      "\n\nPalimbrosa shows its pages in Chromium. If it is missing, install it with "
      "'sudo apt-get install chromium'.";
  std::fprintf(stderr, "%s\n", msg.c_str());
  if (win::HasDisplay()) {
    win::runSeam({"zenity", "--error", "--title=Palimbrosa", "--no-markup", "--text=" + msg});
  }
}

}  // namespace palimbrosa::entry
