/*
 * Builds Location records, fixing each site's logging threshold at construction from the global
 * instance's per-file levels, and renders a location as text.
 */
#include "client/base/location.h"

#include "client/base/instrumentation.h"

namespace orvo {
namespace {

// Without a live instance, as after Cleanup, the site gets kFine, letting every severity through
// for good.
LogLevel LevelOf(const char* name) {
  Instrumentation* instrumentation = Instrumentation::Get();
  return instrumentation != nullptr ? instrumentation->LevelForFile(name)
                                    : LogLevel::kFine;
}

}  // namespace

Location::Location(const char* function, const char* file,
                   const char* file_basename, int32_t line)
    : function_(function),
      file_(file),
      file_basename_(file_basename),
      line_(line),
      level_(LevelOf(file_basename)) {}

Location::Location(const char* function, const char* file, int32_t line)
    : function_(function),
      file_(file),
      file_basename_(file != nullptr ? FileBasename(file) : nullptr),
      line_(line),
      level_(LevelOf(file)) {}

std::string Location::ToString() const {
  // A missing base name yields an empty string even when function and line are set.
  if (file_basename_ == nullptr) return std::string();
  std::string text = file_basename_;
  text += ':';
  text += std::to_string(line_);
  text += ':';
  if (function_ != nullptr) text += function_;
  return text;
}

}  // namespace orvo
