/*
 * Turns the calling thread's stack, or a caught exception, into text: each frame from backtrace
 * passes through readableFrame, which gives the frame back as it came when it finds no name to
 * demangle.
 */
#include "app/core/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace palimbrosa::app {

// "binary(_ZN3foo3barEv+0x1c) [0x...]" with the mangled name turned into a readable one.
std::string readableFrame(const char* frame) {
  std::string s(frame);
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // In "binary(+0x1c)" the parenthesis is at 6 and the plus at 7, so there is no name between them
  // and the frame comes back unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string stackAsOneLine() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block that holds the strings too, so a single free
  // releases them all.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function itself.
  for (int i = 1; i < n; i++) {
    if (!out.empty()) out += " | ";
    out += symbols ? readableFrame(symbols.get()[i]) : "?";
  }
  return out;
}

std::string failureText(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "a failure that is not a std::exception";
  }
}

}  // namespace palimbrosa::app
