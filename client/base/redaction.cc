#include "client/base/redaction.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orvo {
namespace {

constexpr std::string_view kReplacement = "<Redacted>";

// Every credential marker holds an '=' or a ':' at a fixed place, and these
// are rare in log text: the scan jumps from one to the next with memchr and
// looks at what surrounds each. Markers hold no '&' and no blank before their
// key character, so taking key characters in text order finds the markers in
// the order of their starts, as a leftmost search does.
class KeyCharacters {
 public:
  KeyCharacters(const char* text, size_t length)
      : text_(text),
        length_(length),
        equals_(Find(0, '=')),
        colon_(Find(0, ':')) {}

  // The first '=' or ':' at or after `from`; `length` if none.
  size_t Next(size_t from) {
    if (equals_ < from) equals_ = Find(from, '=');
    if (colon_ < from) colon_ = Find(from, ':');
    return std::min(equals_, colon_);
  }

 private:
  size_t Find(size_t from, char c) const {
    if (from >= length_) return length_;
    const void* hit = std::memchr(text_ + from, c, length_ - from);
    return hit != nullptr ? static_cast<size_t>(
                                static_cast<const char*>(hit) - text_)
                          : length_;
  }

  const char* text_;
  size_t length_;
  // Last results; valid while not behind the position asked for.
  size_t equals_;
  size_t colon_;
};

// ECMAScript \s over single bytes in the classic locale.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool IsQuote(char c) { return c == '"' || c == '\''; }

// Whether text[origin, end) ends with `word`.
inline bool EndsWith(const char* text, size_t origin, size_t end,
                     std::string_view word) {
  return end - origin >= word.size() &&
         std::memcmp(text + end - word.size(), word.data(), word.size()) == 0;
}

// Whether text[origin, end) ends with "[Aa]uthorization:".
inline bool EndsWithAuthorization(const char* text, size_t origin,
                                  size_t end) {
  if (!EndsWith(text, origin, end, "uthorization:") || end - origin < 14) {
    return false;
  }
  char first = text[end - 14];
  return first == 'A' || first == 'a';
}

inline bool HasPrefixIgnoringCase(const char* text, size_t at, size_t length,
                                  std::string_view lower_word) {
  if (length - at < lower_word.size()) return false;
  for (char w : lower_word) {
    char c = text[at++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

inline size_t SkipBlanks(const char* text, size_t at, size_t length) {
  while (at < length && IsBlank(text[at])) ++at;
  return at;
}

void Overwrite(char* value, size_t length) {
  size_t kept = std::min(length, kReplacement.size());
  std::memcpy(value, kReplacement.data(), kept);
  if (length > kept) std::memset(value + kept, ' ', length - kept);
}

// Blanks, then the value up to '&', a blank or the end: redacts the value
// and returns its end.
size_t RedactParameterValue(char* text, size_t at, size_t length) {
  at = SkipBlanks(text, at, length);
  size_t value = at;
  while (at < length && text[at] != '&' && !IsBlank(text[at])) ++at;
  Overwrite(text + value, at - value);
  return at;
}

// The parameter marker whose key character is text[key] and that starts at
// or after `origin`: the position right after it, or 0 when there is none.
size_t ParameterMarkerEnd(const char* text, size_t origin, size_t key,
                          size_t length) {
  size_t after = key + 1;
  if (text[key] == '=') {
    for (std::string_view marker :
         {"access_token=", "refresh_token=", "client_secret=", "client_id="}) {
      if (EndsWith(text, origin, after, marker)) return after;
    }
    return 0;
  }
  if (!EndsWithAuthorization(text, origin, after)) return 0;
  size_t scheme = SkipBlanks(text, after, length);
  if (scheme < length && (text[scheme] == 'B' || text[scheme] == 'b') &&
      length - scheme >= 6 && std::memcmp(text + scheme + 1, "earer", 5) == 0) {
    return scheme + 6;
  }
  return 0;
}

inline bool EndsBareValue(char c) {
  return IsBlank(c) || c == '&' || c == ',' || c == ';' || c == '}' ||
         c == ']' || c == ')' || IsQuote(c);
}

// Whether text[key] (':' or '=') follows a "security_token" key that starts
// at or after `origin`: "security_token", an optional quote, blanks.
bool FollowsSecurityTokenKey(const char* text, size_t origin, size_t key) {
  size_t end = key;
  while (end > origin && IsBlank(text[end - 1])) --end;
  if (end > origin && IsQuote(text[end - 1])) --end;
  return EndsWith(text, origin, end, "security_token");
}

// After the separator of a "security_token" key: blanks, then a quoted value
// up to its closing quote (or the line's end) or a bare value.
size_t RedactSecurityTokenValue(char* text, size_t at, size_t length) {
  at = SkipBlanks(text, at, length);
  size_t value = at;
  if (at < length && IsQuote(text[at])) {
    char quote = text[at++];
    value = at;
    while (at < length && text[at] != quote && text[at] != '\n' &&
           text[at] != '\r') {
      ++at;
    }
  } else {
    while (at < length && !EndsBareValue(text[at])) ++at;
  }
  Overwrite(text + value, at - value);
  return at;
}

// Redacts the push secret whose key character is text[key]: the end of what
// was redacted, or 0 when no secret has its key there.
size_t RedactPushSecretAt(char* text, size_t origin, size_t key,
                          size_t length) {
  size_t after = key + 1;
  if (FollowsSecurityTokenKey(text, origin, key)) {
    return RedactSecurityTokenValue(text, after, length);
  }
  if (text[key] == '=') {
    return EndsWith(text, origin, after, "token=")
               ? RedactParameterValue(text, after, length)
               : 0;
  }
  if (!EndsWithAuthorization(text, origin, after)) return 0;
  size_t scheme = SkipBlanks(text, after, length);
  for (std::string_view word : {"oauth", "checkin", "tamlogin"}) {
    if (HasPrefixIgnoringCase(text, scheme, length, word)) {
      return RedactParameterValue(text, scheme + word.size(), length);
    }
  }
  return 0;
}

// Runs `redact_at`(text, origin, key, length) for each key character in
// order, where `origin` is the end of the last credential redacted (the
// start of the text at first). `redact_at` returns the end of what it
// redacted, or 0 when no credential has its key there.
template <typename RedactAt>
void ScanKeyCharacters(char* text, size_t length, RedactAt redact_at) {
  KeyCharacters keys(text, length);
  size_t origin = 0;
  size_t from = 0;
  for (size_t key = keys.Next(from); key < length; key = keys.Next(from)) {
    size_t end = redact_at(text, origin, key, length);
    if (end == 0) {
      from = key + 1;
    } else {
      origin = from = end;
    }
  }
}

size_t RedactParameterAt(char* text, size_t origin, size_t key,
                         size_t length) {
  size_t marker_end = ParameterMarkerEnd(text, origin, key, length);
  return marker_end == 0 ? 0 : RedactParameterValue(text, marker_end, length);
}

}  // namespace

namespace internal {

void RedactParameterCredentials(char* text, size_t length) {
  ScanKeyCharacters(text, length, RedactParameterAt);
}

void RedactPushCredentials(char* text, size_t length) {
  ScanKeyCharacters(text, length, RedactPushSecretAt);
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
