// A failure's text and the current thread's stack as one log line.
#pragma once

#include <exception>
#include <string>

namespace palimbrosa::app {

// The stack of the calling thread, one frame a line joined by " | ".
std::string stackAsOneLine();
// One line of backtrace_symbols with its mangled name made readable.
std::string readableFrame(const char* frame);
// What a caught failure says: its what() for a std::exception, else a short description.
std::string failureText(std::exception_ptr failure);

}  // namespace palimbrosa::app
