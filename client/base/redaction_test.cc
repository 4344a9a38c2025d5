/*
 * Checks the credential scanner three ways: against a std::regex reference built from the same
 * search pattern, on fixed and random texts; against written expectations for push-client secrets;
 * and on a megabyte credential redacted on a thread with a small stack. RedactParameters and
 * Redact take their text by value and redact that copy in place, so each case's literal can be
 * reused for the next comparison.
 */
#include "client/base/redaction.h"

#include <pthread.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"

namespace orvo {
namespace {

// The header's search pattern, with each backslash doubled for the C++ literal; the lazy capture
// stops at the first '&', whitespace character or the end.
constexpr char kPattern[] =
    "(?:access_token=|refresh_token=|client_secret=|client_id=|"
    "[Aa]uthorization:\\s*[Bb]earer)\\s*(.*?)(?:[&\\s]|$)";

// The redaction written with the regular-expression engine, as the
// reference the scanner must agree with (on short inputs only: this engine
// recurses per character).
std::string RedactWithRegex(std::string text) {
  // Compiled once and kept for every later call.
  static const std::regex pattern(kPattern, std::regex::ECMAScript);
  size_t p = 0;
  std::cmatch match;
  // Each search starts at p, so the match positions are relative to p. Every match consumes a
  // non-empty marker before its capture, so p grows on each round and the loop ends.
  while (std::regex_search(text.c_str() + p, text.c_str() + text.size(), match,
                           pattern)) {
    size_t offset = static_cast<size_t>(match.position(1));
    size_t length = match[1].matched ? static_cast<size_t>(match.length(1)) : 0;
    // For example, a 3-character capture becomes "<Re", and a 15-character one becomes
    // "<Redacted>" plus 5 spaces; the text's length never changes.
    std::string replacement = std::string("<Redacted>").substr(0, length);
    replacement.resize(length, ' ');
    text.replace(p + offset, length, replacement);
    p += offset + length;
  }
  return text;
}

std::string RedactParameters(std::string text) {
  internal::RedactParameterCredentials(text.data(), text.size());
  return text;
}

std::string Redact(std::string text) {
  RedactCredentials(text.data(), text.size());
  return text;
}

// Whether every "token=" of `text` ends one of the pattern's own markers, so
// that the push rules have nothing of their own to hide.
bool OnlyPatternTokens(const std::string& text) {
  // Restarting one past each hit finds every "token=", overlapping ones included.
  for (size_t at = text.find("token="); at != std::string::npos;
       at = text.find("token=", at + 1)) {
    // The at >= 7 and at >= 8 tests keep at - 7 and at - 8 from wrapping below zero.
    bool in_marker = (at >= 7 && text.compare(at - 7, 7, "access_") == 0) ||
                     (at >= 8 && text.compare(at - 8, 8, "refresh_") == 0);
    if (!in_marker) return false;
  }
  return true;
}

struct Case {
  const char* text;
  const char* redacted;
};

// None of these texts has a "token=" outside an access_ or refresh_ marker, so all three
// redactions must agree. In "access_token=access_token=abc" the second marker lies inside the
// first 16-character capture, so it is overwritten rather than matched again.
const Case kParameterCases[] = {
    {"", ""},
    {"nothing to hide", "nothing to hide"},
    {"GET /?access_token=abc&x=1", "GET /?access_token=<Re&x=1"},
    {"refresh_token=abc", "refresh_token=<Re"},
    {"client_secret=0123456789", "client_secret=<Redacted>"},
    {"client_id=0123456789abcde rest", "client_id=<Redacted>      rest"},
    {"Authorization: Bearer   0123456789abcde",
     "Authorization: Bearer   <Redacted>     "},
    {"authorization:bearer tok\nnext", "authorization:bearer <Re\nnext"},
    {"AUTHORIZATION: Bearer tok", "AUTHORIZATION: Bearer tok"},
    {"Authorization: Basic tok", "Authorization: Basic tok"},
    {"a=1&access_token=one&client_id=two",
     "a=1&access_token=<Re&client_id=<Re"},
    {"access_token=&client_id=x", "access_token=&client_id=<"},
    {"access_token=", "access_token="},
    {"access_token=   ", "access_token=   "},
    {"access_token= \t tok\tafter", "access_token= \t <Re\tafter"},
    {"access_token=a=b?c", "access_token=<Reda"},
    {"xaccess_token=abc", "xaccess_token=<Re"},
    {"access_tokenx=abc", "access_tokenx=abc"},
    {"access_token=access_token=abc", "access_token=<Redacted>      "},
    {"client_id=a\rclient_secret=b", "client_id=<\rclient_secret=<"},
};

TEST(RedactionTest, ParameterCasesMatchThePattern) {
  for (const Case& c : kParameterCases) {
    EXPECT_EQ(RedactParameters(c.text), c.redacted) << c.text;
    EXPECT_EQ(RedactWithRegex(c.text), c.redacted) << c.text;
    EXPECT_EQ(Redact(c.text), c.redacted) << c.text;
  }
}

// Random texts built from the pattern's own pieces and the characters around
// them: the scanner gives exactly the regular expression's result, and so
// does the whole redaction where no push secret is present.
TEST(RedactionTest, AgreesWithThePatternOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "access_token=", "refresh_token=", "client_secret=", "client_id=",
      "Authorization:", "authorization:", "Bearer", "bearer", "BEARER",
      "access_", "token", "=", "&", " ", "\t", "\n", "\r", "\v", "\f", "x",
      "ab", "?", ".", "\x85", "\xa0", "A", "client_"};
  // A fixed seed gives every run the same texts, so a failure repeats.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Zero to 24 pieces, so the empty text is included; the texts stay short because the reference
  // recurses per character.
  std::uniform_int_distribution<int> count(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
    std::string expected = RedactWithRegex(text);
    ASSERT_EQ(RedactParameters(text), expected) << text;
    // The pieces "token" and "=" can form a stray "token=", which the push rule may hide. Such
    // texts only compare the scanner alone.
    if (OnlyPatternTokens(text)) {
      ASSERT_EQ(Redact(text), expected) << text;
    }
  }
}

TEST(RedactionTest, PushClientSecrets) {
  // "4242:8888" is nine characters and becomes "<Redacted", colon included, since that value runs
  // to a blank. A quoted "sec ret" keeps its quotes and hides the seven characters between them. A
  // key with no ':' or '=' after it is left alone.
  const Case cases[] = {
      {"Authorization: OAuth ya29.secret", "Authorization: OAuth <Redacted> "},
      {"authorization:oauth  tok&x", "authorization:oauth  <Re&x"},
      {"Authorization: checkin 4242:8888 ver1",
       "Authorization: checkin <Redacted ver1"},
      {"Authorization: TamLogin 4242:8888",
       "Authorization: TamLogin <Redacted"},
      {"Authorization: Basic 4242:8888", "Authorization: Basic 4242:8888"},
      {"/vexil/connect/bind?token=abc%2Fdef",
       "/vexil/connect/bind?token=<Redacted"},
      {"token=abc\nrest", "token=<Re\nrest"},
      {"?subscriber_token=T1&x=1", "?subscriber_token=<R&x=1"},
      {"{\"verdan_id\": 1, \"security_token\": \"123456\", \"v\": 2}",
       "{\"verdan_id\": 1, \"security_token\": \"<Redac\", \"v\": 2}"},
      {"{\"security_token\":1234567890123,\"version_info\":\"v\"}",
       "{\"security_token\":<Redacted>   ,\"version_info\":\"v\"}"},
      {"security_token: \"sec ret\"", "security_token: \"<Redact\""},
      {"security_token='abc'", "security_token='<Re'"},
      {"security_token=abc&x=1", "security_token=<Re&x=1"},
      {"{\"security_token\": \"12", "{\"security_token\": \"<R"},
      {"verdan_id, security_token or version_info missing from checkin: {}",
       "verdan_id, security_token or version_info missing from checkin: {}"},
      {"security_token", "security_token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.text), c.redacted) << c.text;
  }
}

// A credential far longer than any stack the regular-expression engine could
// walk, redacted and logged on a thread with a 64 KiB stack.
TEST(RedactionTest, MegabyteCredentialOnASmallStack) {
  testing::ScopedCapturingInstrumentation instrumentation;
  auto& provider = instrumentation.provider();
  struct Work {
    std::string text;
    std::string logged;
  } work;
  // The capture is the 2^20 'k's, ended by the '&'.
  work.text = "access_token=" + std::string(1 << 20, 'k') + "&then";

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // If the system refuses so small a stack, the test stops here rather than running on a
  // default-sized one.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* work = static_cast<Work*>(arg);
                  Location site("Run", "x.ext", "x.ext", 1);
                  // The line is logged while work->text is still whole. The single captured
                  // message can equal `expected` only if the logging path hides the token itself,
                  // on this same small stack.
                  LogAtLevel(LogLevel::kInfo, &site, "%s", work->text.c_str());
                  RedactCredentials(work->text.data(), work->text.size());
                  return nullptr;
                },
                &work),
            0);
  // Joining before the checks orders the thread's writes to work before they are read.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);

  std::string expected =
      "access_token=<Redacted>" + std::string((1 << 20) - 10, ' ') + "&then";
  // Using EXPECT_TRUE on == keeps a failure from printing two megabyte strings.
  EXPECT_TRUE(work.text == expected);
  auto messages = provider->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0] == expected);
}

}  // namespace
}  // namespace orvo
