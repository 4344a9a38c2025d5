#include "invalidations/json.h"

#include <cstring>
#include <exception>

#include "json/reader.h"

namespace orvo {
namespace invalidations {
namespace internal {

bool ParseJson(const std::string& text, Json::Value* value) {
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
