#include "client/common/url_util.h"

#include <cstring>

namespace orvo {
namespace {

bool IsNonPrintable(unsigned char c) { return c < 33 || c > 126; }

bool IsUrlReserved(unsigned char c) {
  return IsNonPrintable(c) ||
         (c != 0 && std::strchr("!#$%&'()*+,/:;=?@[]", c) != nullptr);
}

template <typename ShouldEscape>
std::string EscapeWith(const std::string& text, ShouldEscape should_escape) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (should_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

enum class DotSegments {
  kRemoved,
  // A ".." would climb above the root.
  kAboveRoot,
  // A ".." has no "/" before its segment: a path without a root.
  kNoSegment,
};

// Removes "." and ".." segments from a merged path in place. A path without
// a root stays without one or becomes empty: its first byte changes only
// when it is "/".
DotSegments RemoveDotSegments(std::string& path) {
  size_t pos = 0;
  while ((pos = path.find("/./", pos)) != std::string::npos) {
    path.replace(pos, 3, "/");
  }
  if (EndsWith(path, "/.")) {
    path.pop_back();
  } else if (path == ".") {
    path.clear();
  }
  size_t p;
  while (path.size() >= 4 && (p = path.find("/../")) != std::string::npos) {
    if (p == 0) return DotSegments::kAboveRoot;
    size_t segment = path.rfind('/', p - 1);
    if (segment == std::string::npos) return DotSegments::kNoSegment;
    path.erase(segment, p + 3 - segment);
  }
  if (path.size() > 2 && EndsWith(path, "/..")) {
    size_t dots = path.size() - 3;
    size_t slash = dots == 0 ? 0 : path.rfind('/', dots - 1);
    if (slash == std::string::npos) {
      path.clear();
    } else {
      path.erase(slash + 1);
    }
  }
  return DotSegments::kRemoved;
}

// The merged path's dot segments removed; false when the result must be
// empty.
bool ResolveMergedPath(bool under_host, std::string& path) {
  if (!under_host && path[0] != '/') {
    // Without a host or a root the steps leave the path without one, so it
    // never reads as a host. Where they have no answer it is resolved as if
    // it had a root, which it loses again.
    std::string rootless = path;
    if (RemoveDotSegments(rootless) == DotSegments::kRemoved) {
      path = std::move(rootless);
      return true;
    }
    path.insert(0, "/");
    if (RemoveDotSegments(path) != DotSegments::kRemoved) return false;
    if (StartsWith(path, "//")) return false;
    path.erase(0, 1);
    return true;
  }
  // Under a host the merged path starts at the root (a base with no path
  // stands for "/"), so the reference is never glued onto the authority.
  if (path[0] != '/') path.insert(0, "/");
  if (RemoveDotSegments(path) != DotSegments::kRemoved) return false;
  // Without an authority, a path that starts with "//" would read as one.
  return under_host || !StartsWith(path, "//");
}

void AppendPart(std::string& out, const char* separator,
                const std::string& part) {
  if (part.empty()) return;
  out += separator;
  out += part;
}

}  // namespace

UrlParts ParseUrl(const std::string& url) {
  UrlParts parts;
  parts.url = url;
  std::string rest = url;

  size_t hash = rest.find('#');
  if (hash != std::string::npos && hash + 1 < rest.size()) {
    parts.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    parts.scheme = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  if (StartsWith(rest, "//")) {
    // The authority ends at whichever of "/;?#" comes first, so that a query
    // holding a "/" stays out of the host.
    size_t end = rest.size() < 4 ? std::string::npos
                                 : rest.find_first_of("/;?#", 3);
    if (end == std::string::npos) {
      parts.host = rest.substr(2);
      rest.clear();
    } else {
      parts.host = rest.substr(2, end - 2);
      rest.erase(0, end);
    }
  }
  size_t question = rest.find('?');
  if (question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.erase(question);
  }
  size_t semicolon = rest.find(';');
  if (semicolon != std::string::npos) {
    parts.params = rest.substr(semicolon + 1);
    rest.erase(semicolon);
  }
  parts.path = rest;
  return parts;
}

const std::vector<std::pair<std::string, std::string>>& QueryParameters(
    UrlParts& parts) {
  if (!parts.query_parameters.empty() || parts.query.empty()) {
    return parts.query_parameters;
  }
  const std::string& query = parts.query;
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t amp;
  while ((amp = query.find('&', start)) != std::string::npos) {
    pieces.push_back(query.substr(start, amp - start));
    start = amp + 1;
  }
  if (start < query.size()) pieces.push_back(query.substr(start));

  for (const std::string& piece : pieces) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      parts.query_parameters.emplace_back(piece, std::string());
      continue;
    }
    std::string value;
    if (!UrlUnescape(piece.substr(eq + 1), &value)) parts.query_valid = false;
    parts.query_parameters.emplace_back(piece.substr(0, eq), std::move(value));
  }
  return parts.query_parameters;
}

bool GetQueryParameter(UrlParts& parts, const std::string& name,
                       std::string* value) {
  value->clear();
  for (const auto& parameter : QueryParameters(parts)) {
    if (parameter.first == name) {
      *value = parameter.second;
      return true;
    }
  }
  return false;
}

bool HasValidQuery(UrlParts& parts) {
  if (!parts.query_valid) return false;
  QueryParameters(parts);
  return parts.query_valid;
}

std::string UrlEscape(const std::string& text) {
  return EscapeWith(text, IsUrlReserved);
}

std::string EscapeNonPrintable(const std::string& text) {
  return EscapeWith(text, IsNonPrintable);
}

bool UrlUnescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string JoinUrlPath(std::string_view prefix, const std::string& suffix) {
  if (prefix.empty()) return suffix;
  if (suffix.empty()) return std::string(prefix);
  bool prefix_slash = prefix.back() == '/';
  bool suffix_slash = suffix.front() == '/';
  std::string out(prefix);
  if (prefix_slash && suffix_slash) {
    out.append(suffix, 1, std::string::npos);
  } else {
    if (!prefix_slash && !suffix_slash) out += '/';
    out += suffix;
  }
  return out;
}

std::string ResolveUrl(const std::string& base, const std::string& reference) {
  if (base.empty()) return reference;
  if (reference.empty()) return base;
  if (reference.find(':') != std::string::npos) return reference;

  UrlParts b = ParseUrl(base);
  UrlParts r = ParseUrl(reference);
  std::string out;
  if (!b.scheme.empty()) out += b.scheme + ":";

  if (!r.host.empty()) {
    AppendPart(out, "//", r.host);
    out += r.path;
    AppendPart(out, ";", r.params);
    AppendPart(out, "?", r.query);
    AppendPart(out, "#", r.fragment);
    return out;
  }
  AppendPart(out, "//", b.host);
  if (StartsWith(r.path, "/")) {
    out += r.path;
    AppendPart(out, ";", r.params);
    AppendPart(out, "?", r.query);
    AppendPart(out, "#", r.fragment);
    return out;
  }

  std::string path;
  if (r.path.empty()) {
    path = b.path;
  } else {
    size_t slash = b.path.rfind('/');
    path = slash == std::string::npos ? r.path
                                      : b.path.substr(0, slash + 1) + r.path;
    if (!ResolveMergedPath(!b.host.empty(), path)) return std::string();
  }
  out += path;
  if (!r.params.empty()) {
    AppendPart(out, ";", r.params);
    AppendPart(out, "?", r.query);
  } else {
    AppendPart(out, ";", b.params);
    AppendPart(out, "?", r.query.empty() ? b.query : r.query);
  }
  AppendPart(out, "#", r.fragment);
  return out;
}

}  // namespace orvo
