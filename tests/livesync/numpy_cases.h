// The numpy re-computation (numpy_reference.py) as a source of cases: it draws random inputs,
// computes what they must give, and prints one JSON object per case, floats as their bits.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace palimbrosa::livesync::testing {

// The cases of one kind ("envelope", "solve", "brain") for one seed; empty, with a failure
// added, when the reference could not run.
inline std::vector<wire::Object> NumpyCases(const std::string& what, int seed) {
  const std::string command = "/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) +
                              "/numpy_reference.py " + what + " " + std::to_string(seed);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not start " << command;
    return {};
  }
  std::string out;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " failed (status " << status
                  << "): the reference needs /usr/bin/python3 with numpy; scripts/setup.sh "
                     "installs python3-numpy";
    return {};
  }
  std::vector<wire::Object> cases;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    auto c = wire::Decode(std::string_view(out).substr(at, end - at));
    if (!c.ok()) {
      ADD_FAILURE() << "unreadable reference case: " << c.error();
      return {};
    }
    cases.push_back(std::move(*c));
    at = end + 1;
  }
  if (cases.empty()) ADD_FAILURE() << command << " gave no cases";
  return cases;
}

inline uint64_t HexBits(const wire::Value& v) {
  return std::stoull(v.text(), nullptr, 16);
}
inline double Dbl(const wire::Value& v) {
  return std::bit_cast<double>(HexBits(v));
}
inline float Flt(const wire::Value& v) {
  return std::bit_cast<float>(static_cast<uint32_t>(HexBits(v)));
}
inline const wire::Value& At(const wire::Object& o, const char* key) {
  return o.at(key);
}
inline std::vector<float> Floats(const wire::Value& list) {
  std::vector<float> out;
  for (const wire::Value& v : list.list())
    out.push_back(Flt(v));
  return out;
}

}  // namespace palimbrosa::livesync::testing
