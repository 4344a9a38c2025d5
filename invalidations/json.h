// JSON reading for the push services' replies and frames. Everything that
// reaches these functions came from the network: they never throw, and they
// check a value's type before reading it.
#ifndef ORVO_INVALIDATIONS_JSON_H_
#define ORVO_INVALIDATIONS_JSON_H_

#include <string>

#include "json/value.h"

namespace orvo {
namespace invalidations {
namespace internal {

// Parses `text` into `value` with the library's default reader, comments
// collected. Returns false for text that is not JSON, including nesting past
// the reader's depth limit; `value` is then unspecified.
bool ParseJson(const std::string& text, Json::Value* value);

// Reads member `key` of `object` as text: a string as it stands, a number or
// a boolean as the library prints it, a missing or null member as "".
// Returns false, leaving `text` empty, when `object` is not an object (null
// counts as an object without members) or the member is an array or an
// object.
bool MemberText(const Json::Value& object, const char* key,
                std::string* text);

// Member `key` of `object`, or null when `object` is not an object or has
// no such member.
const Json::Value* Member(const Json::Value& object, const char* key);

// Whether member `key` of `object` is the JSON string `expected`. False for
// a non-object, a missing member or a member of another kind.
bool MemberIs(const Json::Value& object, const char* key,
              const char* expected);

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_JSON_H_
