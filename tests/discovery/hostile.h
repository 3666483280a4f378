// mDNS responses any device on the LAN can send to make a reader expand a few kilobytes into
// megabytes of names: one long name written once and pointed at by every record. The tests and
// the decode benchmark share them.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/mdns.h"

namespace palimbrosa::discovery::testing {

inline void Put16(std::string& m, unsigned v) {
  m += static_cast<char>(v >> 8 & 0xFF);
  m += static_cast<char>(v & 0xFF);
}

// A response header with the given number of answers.
inline std::string ResponseHeader(int answers) {
  std::string m = {'\0', '\0', '\x84', '\0'};
  for (int n : {0, answers, 0, 0})
    Put16(m, static_cast<unsigned>(n));
  return m;
}

// A name of the given label lengths, every byte a dot (each doubles when escaped).
inline std::string DotsName(std::initializer_list<int> labels) {
  std::string n;
  for (int len : labels) {
    n += static_cast<char>(len);
    n += std::string(static_cast<size_t>(len), '.');
  }
  return n + '\0';
}

// A record whose owner is written at offset 12 of the message, then records of type SRV whose
// owner and target both point back at it, and last a record of an unknown type whose data pads
// the message to size bytes.
inline std::string Expanding(const std::string& name, size_t size) {
  constexpr int kRecords = 200;
  std::string m = ResponseHeader(kRecords);
  auto record = [&](uint16_t type, const std::string& data) {
    Put16(m, type);
    Put16(m, kClassIN);
    Put16(m, 0);
    Put16(m, 120);
    Put16(m, static_cast<unsigned>(data.size()));
    m += data;
  };
  m += name;
  record(kTypeTXT, std::string(1, '\0'));
  const std::string pointer = "\xC0\x0C";
  for (int i = 1; i < kRecords - 1; i++) {
    m += pointer;
    record(kTypeSRV, std::string("\0\0\0\0\xA7\x95", 6) + pointer);
  }
  m += pointer;
  const size_t head = m.size() + 10;
  record(99, std::string(size > head ? size - head : 0, 'x'));
  return m;
}

// 8,943 bytes whose 398 names each read 64 labels of 63 dots (8,127 bytes of text apiece):
// 3.2 MB of text from a reader that only counts labels.
inline std::string ExpandingResponse() {
  return Expanding(DotsName({63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
                             63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
                             63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
                             63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63}),
                   8943);
}

// The same trick within the 255-byte limit of one name: 398 names of 253 wire bytes (499 bytes
// of text each) from a message of about 4.3 KB.
inline std::string ExpandingWithinNameLimit() {
  return Expanding(DotsName({63, 63, 63, 59}), 0);
}

}  // namespace palimbrosa::discovery::testing
