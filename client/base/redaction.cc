#include "client/base/redaction.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orvo {
namespace {

constexpr std::string_view kReplacement = "<Redacted>";

// ECMAScript \s over single bytes in the classic locale.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool HasPrefix(const char* p, const char* end, std::string_view word) {
  return static_cast<size_t>(end - p) >= word.size() &&
         std::memcmp(p, word.data(), word.size()) == 0;
}

inline bool HasPrefixIgnoringCase(const char* p, const char* end,
                                  std::string_view lower_word) {
  if (static_cast<size_t>(end - p) < lower_word.size()) return false;
  for (char w : lower_word) {
    char c = *p++;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

inline const char* SkipBlanks(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

void Overwrite(char* value, size_t length) {
  size_t kept = std::min(length, kReplacement.size());
  std::memcpy(value, kReplacement.data(), kept);
  if (length > kept) std::memset(value + kept, ' ', length - kept);
}

// Blanks, then the value up to '&', a blank or the end; returns its end.
char* RedactParameterValue(char* p, char* end) {
  while (p < end && IsBlank(*p)) ++p;
  char* value = p;
  while (p < end && *p != '&' && !IsBlank(*p)) ++p;
  Overwrite(value, static_cast<size_t>(p - value));
  return p;
}

// "[Aa]uthorization:" and blanks at `p`: the position after them, or null.
const char* AfterAuthorization(const char* p, const char* end) {
  if ((*p != 'A' && *p != 'a') || !HasPrefix(p + 1, end, "uthorization:")) {
    return nullptr;
  }
  return SkipBlanks(p + 14, end);
}

// Length of a parameter marker starting at `p`, or 0.
size_t ParameterMarkerLength(const char* p, const char* end) {
  switch (*p) {
    case 'a':
      if (HasPrefix(p, end, "access_token=")) return 13;
      [[fallthrough]];
    case 'A': {
      const char* scheme = AfterAuthorization(p, end);
      if (scheme != nullptr && scheme < end &&
          (*scheme == 'B' || *scheme == 'b') &&
          HasPrefix(scheme + 1, end, "earer")) {
        return static_cast<size_t>(scheme + 6 - p);
      }
      return 0;
    }
    case 'r':
      return HasPrefix(p, end, "refresh_token=") ? 14 : 0;
    case 'c':
      if (HasPrefix(p, end, "client_secret=")) return 14;
      return HasPrefix(p, end, "client_id=") ? 10 : 0;
    default:
      return 0;
  }
}

inline bool IsQuote(char c) { return c == '"' || c == '\''; }

inline bool EndsBareValue(char c) {
  return IsBlank(c) || c == '&' || c == ',' || c == ';' || c == '}' ||
         c == ']' || c == ')' || IsQuote(c);
}

// After a "security_token" key: an optional closing quote, blanks, ':' or
// '=', blanks, then a quoted or bare value. Returns the end of the value, or
// null when no value follows the key.
char* RedactSecurityTokenValue(char* p, char* end) {
  if (p < end && IsQuote(*p)) ++p;
  while (p < end && IsBlank(*p)) ++p;
  if (p == end || (*p != ':' && *p != '=')) return nullptr;
  ++p;
  while (p < end && IsBlank(*p)) ++p;
  char* value = p;
  if (p < end && IsQuote(*p)) {
    char quote = *p++;
    value = p;
    while (p < end && *p != quote && *p != '\n' && *p != '\r') ++p;
  } else {
    while (p < end && !EndsBareValue(*p)) ++p;
  }
  Overwrite(value, static_cast<size_t>(p - value));
  return p;
}

// Redacts a push secret starting at `p`: the end of what was redacted, or
// null when none starts there.
char* RedactPushCredentialAt(char* p, char* end) {
  switch (*p) {
    case 't':
      return HasPrefix(p, end, "token=") ? RedactParameterValue(p + 6, end)
                                         : nullptr;
    case 's':
      return HasPrefix(p, end, "security_token")
                 ? RedactSecurityTokenValue(p + 14, end)
                 : nullptr;
    case 'A':
    case 'a': {
      const char* scheme = AfterAuthorization(p, end);
      if (scheme == nullptr) return nullptr;
      char* value = p + (scheme - p);
      for (std::string_view word : {"oauth", "checkin", "tamlogin"}) {
        if (HasPrefixIgnoringCase(scheme, end, word)) {
          return RedactParameterValue(value + word.size(), end);
        }
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace

namespace internal {

void RedactParameterCredentials(char* text, size_t length) {
  char* end = text + length;
  char* p = text;
  while (p < end) {
    size_t marker = ParameterMarkerLength(p, end);
    p = marker == 0 ? p + 1 : RedactParameterValue(p + marker, end);
  }
}

void RedactPushCredentials(char* text, size_t length) {
  char* end = text + length;
  char* p = text;
  while (p < end) {
    char* next = RedactPushCredentialAt(p, end);
    p = next == nullptr ? p + 1 : next;
  }
}

}  // namespace internal

void RedactCredentials(char* text, size_t length) {
  // The parameter rule runs on its own first so that its matches stay
  // exactly those of its pattern; the second pass leaves them as they are,
  // as redacting a replacement again yields the same text.
  internal::RedactParameterCredentials(text, length);
  internal::RedactPushCredentials(text, length);
}

}  // namespace orvo
