// Byte-vector helpers for schema tests.
#ifndef ORVO_TESTING_WIRE_H_
#define ORVO_TESTING_WIRE_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace orvo {
namespace testing {

// Keeps embedded zero bytes, since the string is built from the range rather than from a C string.
inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes two uppercase hex digits, separated by single spaces: 0x08, 0xE8 give "08
  // E8"; empty input gives an empty string.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_WIRE_H_
