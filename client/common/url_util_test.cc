#include "client/common/url_util.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace orvo {
namespace {

TEST(UrlUtilTest, Escape) {
  struct Case {
    std::string (*escape)(const std::string&);
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {UrlEscape, "", ""},
      {UrlEscape, "a b/c", "a%20b%2Fc"},
      {UrlEscape, "-._~", "-._~"},
      {UrlEscape, "\xff", "%FF"},
      {UrlEscape, "\xc8\x7f\t", "%C8%7F%09"},
      {UrlEscape, "!#$%&'()*+,/:;=?@[]",
       "%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
      {UrlEscape, "\"<>\\^`{|}", "\"<>\\^`{|}"},
      {UrlEscape, std::string("a\0b", 3), "a%00b"},
      {EscapeNonPrintable, "a b/c", "a%20b/c"},
      {EscapeNonPrintable, "?&=\x80", "?&=%80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escape(c.in), c.out) << c.in;
  }
}

TEST(UrlUtilTest, Unescape) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"%41%62", "Ab", true},
      {"%4a%4A", "JJ", true},
      {"a+b", "a+b", true},
      {"%4", "", false},
      {"a%zz", "a", false},
      {"ab%", "ab", false},
      {"x%4g", "x", false},
      {"%00", std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(UrlUnescape(c.in, &out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string round_trip;
  ASSERT_TRUE(UrlUnescape(UrlEscape(all), &round_trip));
  EXPECT_EQ(round_trip, all);
}

TEST(UrlUtilTest, Query) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    Pairs pairs;
    bool valid;
  };
  const Case cases[] = {
      {"s://h/p?a=1&&b=%4", {{"a", "1"}, {"", ""}, {"b", ""}}, false},
      {"s://h/p?a=1&", {{"a", "1"}}, true},
      {"s://h/p?x&y=%41%20=&x=2", {{"x", ""}, {"y", "A ="}, {"x", "2"}}, true},
      {"s://h/p?%41=1", {{"%41", "1"}}, true},  // names stay escaped
      {"s://h/p", {}, true},
  };
  for (const Case& c : cases) {
    UrlParts parts = ParseUrl(c.url);
    EXPECT_EQ(QueryParameters(parts), c.pairs) << c.url;
    EXPECT_EQ(HasValidQuery(parts), c.valid) << c.url;
    EXPECT_EQ(QueryParameters(parts), c.pairs) << "parsed once: " << c.url;
  }

  UrlParts parts = ParseUrl("s://h?x=1&y=2&x=3");
  std::string value = "stale";
  EXPECT_TRUE(GetQueryParameter(parts, "x", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(GetQueryParameter(parts, "z", &value));
  EXPECT_EQ(value, "");

  UrlParts bad = ParseUrl("s://h?a=%zz");
  EXPECT_FALSE(HasValidQuery(bad));
  EXPECT_FALSE(HasValidQuery(bad));
}

TEST(UrlUtilTest, Parse) {
  struct Case {
    std::string in, scheme, host, path, params, query, fragment;
  };
  const Case cases[] = {
      {"s://h/p;x?a=1#f", "s", "h", "/p", "x", "a=1", "f"},
      // The authority ends at the earliest of "/;?#".
      {"//h?q=/x", "", "h", "", "", "q=/x", ""},
      {"s://h;p/x?q", "s", "h", "", "p/x", "q", ""},
      {"s://host", "s", "host", "", "", "", ""},
      {"s://h", "s", "h", "", "", "", ""},
      {"x#", "", "", "x#", "", "", ""},
      {"a/b:c", "a/b", "", "c", "", "", ""},
      {"p?q#f#g", "", "", "p", "", "q", "f#g"},
      {"", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    UrlParts p = ParseUrl(c.in);
    EXPECT_EQ(p.url, c.in);
    EXPECT_EQ(p.scheme, c.scheme) << c.in;
    EXPECT_EQ(p.host, c.host) << c.in;
    EXPECT_EQ(p.path, c.path) << c.in;
    EXPECT_EQ(p.params, c.params) << c.in;
    EXPECT_EQ(p.query, c.query) << c.in;
    EXPECT_EQ(p.fragment, c.fragment) << c.in;
    EXPECT_TRUE(p.query_parameters.empty());
    EXPECT_TRUE(p.query_valid);
  }
}

TEST(UrlUtilTest, Join) {
  const std::string cases[][3] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"},
      {"a", "/b", "a/b"},  {"", "/b", "/b"},  {"a", "", "a"},
      {"a//", "/b", "a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinUrlPath(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
  }
}

TEST(UrlUtilTest, Resolve) {
  const std::string cases[][3] = {
      {"s://h/a/b", "c", "s://h/a/c"},
      {"s://h/a/b", "../c", "s://h/c"},
      {"s://h/a/b", "/x/../y", "s://h/x/../y"},
      {"s://h/a/b", "m:x", "m:x"},
      {"s://h/a/b", "./c/./d/.", "s://h/a/c/d/"},
      {"s://h/a/b/c", "d/..", "s://h/a/b/"},
      {"s://h/a/b", "//g/p?q#f", "s://g/p?q#f"},
      {"s://h/a/b", "#f", "s://h/a/b#f"},
      {"s://h/a/b;p?q", "c", "s://h/a/c;p?q"},
      {"s://h/a/b;p?q", "c?r", "s://h/a/c;p?r"},
      {"s://h/a/b;p?q", "c;s", "s://h/a/c;s"},
      // A ".." that climbs above the root of the merged path fails the
      // whole result; a base with a host and no path stands for "/".
      {"s://h/a", "../../x", ""},
      {"s://h/a", "x/../../y", ""},
      {"s://h/a/b", "../../../x/..", ""},
      {"s://h/", "../x", ""},
      {"s://h", "../x", ""},
      {"s://h", "a/../../x", ""},
      {"s://h", "../../x/./y", ""},
      {"s://h/", "..", "s://h/"},  // a final ".." at the root stays there
      {"s://h", "a/../x", "s://h/x"},
      // A path merged under a host starts with "/": a reference is never
      // glued onto the authority.
      {"s://h", "x", "s://h/x"},
      {"s://h#", "x", "s://h/x"},
      // A merged path without a root, host or base root to climb keeps the
      // literal steps' result: it names no host.
      {"s:a", "../x", "s:../x"},
      {"s:a", ".//x", "s:.//x"},
      {"s:a", "./x", "s:./x"},
      {"s:a", "..", "s:.."},
      {"s:a", ".", "s:"},
      {"a", "./", "./"},
      {"s:a/b/c", "../x", "s:a/x"},
      {"s:a/b", "x/..", "s:a/"},
      {"s:a", "x/..", "s:"},
      {"s:a;p?q", "../x", "s:../x;p?q"},
      // Where those steps have no answer (a ".." with no segment of its own
      // before it), the path is resolved as if it had a root, and stays
      // without one.
      {"a", "x/../y", "y"},
      {"s:a/b", "../x", "s:x"},
      {"s:a/b", "../../x", ""},
      {"s:a", "./../x", ""},
      {"s:a/b", "./../x", "s:x"},
      // Without a host in the base, a path that would start with "//" would
      // name one: the result is empty rather than a URL of another host.
      {"/a", "..//evil/x", ""},
      {"s:/a", "..//evil/x", ""},
      {"/a/b", "..//evil/x", ""},
      {":/a/b", "..//evil/x", ""},
      {"s:/", ".//evil", ""},
      {"s:a/b", "..//evil/x", ""},
      {"s://h/a/b", "..//x", "s://h//x"},  // the base's own host
      {"s:/a/b/c", "..//../x", "s:/a/x"},  // "//" gone by the end
      {"", "r", "r"},
      {"s://h/a", "", "s://h/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveUrl(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
  }
}

// Random bases and references built from the pieces URLs are cut at: the
// result names the reference's host when it names one, and otherwise the
// base's host, never a host that neither names. (It may name none: a base
// host of "#" reads back as a fragment.)
TEST(UrlUtilTest, ResolvedUrlNamesNoOtherHost) {
  const char* const kPieces[] = {"/",  "//", ".",    "..", "./", "../",
                                 "a",  "h",  "evil", ";",  "?",  "#",
                                 "s:", "=",  "%2F",  "@"};
  std::mt19937 random(20211);
  auto make = [&](int most, bool colon) {
    std::string url;
    int pieces = std::uniform_int_distribution<int>(0, most)(random);
    for (int i = 0; i < pieces; ++i) {
      const char* piece =
          kPieces[std::uniform_int_distribution<int>(0, 15)(random)];
      if (colon || piece[1] != ':') url += piece;
    }
    return url;
  };
  int failed = 0;
  for (int i = 0; i < 200000 && failed < 10; ++i) {
    std::string base = make(8, true);
    // A reference holding ":" comes back unchanged: a few suffice.
    std::string reference = make(8, i % 16 == 0);
    std::string resolved = ResolveUrl(base, reference);
    if (resolved.empty() || base.empty() || reference.empty() ||
        reference.find(':') != std::string::npos) {
      continue;
    }
    std::string reference_host = ParseUrl(reference).host;
    std::string expected =
        reference_host.empty() ? ParseUrl(base).host : reference_host;
    std::string host = ParseUrl(resolved).host;
    if (!host.empty() && host != expected) {
      ++failed;
      ADD_FAILURE() << base << " + " << reference << " gives " << resolved
                    << ", whose host is \"" << host << "\", not \""
                    << expected << "\"";
    }
  }
}

}  // namespace
}  // namespace orvo
