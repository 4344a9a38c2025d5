// Taking URLs apart, percent-escaping and resolving references. Byte-wise,
// stateless, thread-safe, except that a UrlParts fills its query list on first
// use and so must not be shared between threads.
#ifndef ORVO_CLIENT_COMMON_URL_UTIL_H_
#define ORVO_CLIENT_COMMON_URL_UTIL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {

// The pieces of a URL. An absent piece is the empty string.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;  // the authority
  std::string path;
  std::string params;    // after the first ";" of the path
  std::string query;     // after the first "?"
  std::string fragment;  // after the first "#"
  // Parsed from `query` on first use, in query order, duplicates kept.
  std::vector<std::pair<std::string, std::string>> query_parameters;
  // False once a query value failed to unescape.
  bool query_valid = true;
};

UrlParts ParseUrl(const std::string& url);

// Name-value pairs of the query; values unescaped, names as they are.
const std::vector<std::pair<std::string, std::string>>& QueryParameters(
    UrlParts& parts);
// The value of the first parameter named `name`; `value` is emptied when
// there is none.
bool GetQueryParameter(UrlParts& parts, const std::string& name,
                       std::string* value);
bool HasValidQuery(UrlParts& parts);

// Escapes control bytes, space, bytes above 126 and the reserved characters
// !#$%&'()*+,/:;=?@[] as %XX (upper-case hex).
std::string UrlEscape(const std::string& text);
// Escapes only control bytes, space and bytes above 126.
std::string EscapeNonPrintable(const std::string& text);
// Decodes %XX escapes ("+" stays). On a malformed escape returns false with
// what was decoded before it in `out`.
bool UrlUnescape(const std::string& text, std::string* out);

// Joins with exactly one "/" at the seam.
std::string JoinUrlPath(std::string_view prefix, const std::string& suffix);
// Resolves `reference` against `base`. Empty when a ".." of the merged path
// would climb above its root, or when a base without a host would give a
// path that starts with "//" (it would read as a host). A merged path with
// neither a host nor a root keeps the leading "." and ".." segments it has
// nothing to remove with ("s:a" + "../x" gives "s:../x").
std::string ResolveUrl(const std::string& base, const std::string& reference);

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_URL_UTIL_H_
