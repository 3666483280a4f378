// Starting and ending the browser that shows the page: Debian's Chromium, driven over its
// DevTools pipe (never a TCP port), in a process group of its own so that every process it
// starts ends with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace palimbrosa::win {

struct BrowserLaunch {
  std::string program;            // the browser binary
  std::vector<std::string> args;  // without the program name
  std::string logPath;            // the browser's own (noisy) standard error goes here
  std::vector<std::string> env;   // NAME=value entries over this process's own environment
};

struct BrowserProcess {
  pid_t pid = -1;
  int toBrowser = -1;    // our end of the command pipe (the browser's fd 3)
  int fromBrowser = -1;  // our end of the reply pipe (the browser's fd 4)
};

// Starts the browser. Call from the thread that lives as long as the browser should: the
// browser is killed when that thread ends.
base::Result<BrowserProcess> LaunchBrowser(const BrowserLaunch& launch);

// Ends the browser's process group: waits up to graceMs for the browser to end by itself (after
// it was asked to close), then kills the whole group and reaps the browser.
void EndBrowser(pid_t pid, int graceMs);

// The browser binary used by Run; tests may point it elsewhere.
extern std::string browserProgram;
// Arguments added after our own (tests add fake media devices).
extern std::vector<std::string> extraBrowserArgs;

}  // namespace palimbrosa::win
