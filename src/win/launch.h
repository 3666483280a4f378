// Starting the desktop's helper programs (the browser for links, the file manager, the file
// chooser): always with an argument vector, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace palimbrosa::win {

// Starts argv[0] (looked up in PATH) with its standard streams on /dev/null and does not wait.
// False when it could not be started. Tests replace it.
extern std::function<bool(const std::vector<std::string>& argv)> launchSeam;

struct Ran {
  int exitCode = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;    // its standard output
};
// Runs argv[0] to its end and collects its standard output. Tests replace it.
extern std::function<Ran(const std::vector<std::string>& argv)> runSeam;

}  // namespace palimbrosa::win
