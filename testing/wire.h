// Byte-vector helpers for schema tests.
#ifndef ORVO_TESTING_WIRE_H_
#define ORVO_TESTING_WIRE_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace orvo {
namespace testing {

inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes of a text like Hex's output: "0A 03 61 62 63". Anything but hex
// digits separates bytes.
inline std::string FromHex(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) continue;
    out += static_cast<char>(high * 16 + low);
    ++i;
  }
  return out;
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_WIRE_H_
