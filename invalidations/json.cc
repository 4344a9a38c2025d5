#include "invalidations/json.h"

#include <cstring>
#include <exception>

#include "json/reader.h"

namespace orvo {
namespace invalidations {
namespace internal {

namespace {

// The reader recurses a few hundred bytes of stack per nesting level, up to
// its own limit of 1000 levels: more than a host thread's smaller stack
// holds. Replies and frames nest a few levels.
constexpr int kMaxNesting = 128;

// Whether `text` opens more than kMaxNesting arrays or objects at once,
// counted outside strings and comments as the reader tokenizes them.
bool NestsTooDeep(const std::string& text) {
  const size_t n = text.size();
  int depth = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) return false;
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i = text.find_first_of("\r\n", i + 2);
      if (i == std::string::npos) return false;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value* value) {
  if (NestsTooDeep(text)) return false;
  // The reader throws past its nesting limit; that is a malformed reply.
  try {
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), *value,
                        /*collectComments=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::strlen(key));
}

bool MemberText(const Json::Value& object, const char* key,
                std::string* text) {
  text->clear();
  if (object.isNull()) return true;
  if (!object.isObject()) return false;
  const Json::Value* member = Member(object, key);
  if (member == nullptr || member->isNull()) return true;
  if (member->isArray() || member->isObject()) return false;
  *text = member->asString();
  return true;
}

bool MemberIs(const Json::Value& object, const char* key,
              const char* expected) {
  const Json::Value* member = Member(object, key);
  return member != nullptr && member->isString() &&
         member->asString() == expected;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
