/*
 * Assembles and emits log lines for the process-wide Instrumentation instance, and keeps its level
 * table. LogAtLevel forwards to LogAtLevelV, which asks Get for the instance and, when there is
 * one, calls FormatAndEmit. FormatAndEmit formats the message behind room left for a Prefix,
 * redacts only the message, then writes the prefix in front. The instance lives in a slot that is
 * never freed; after Cleanup, calls warn and do nothing. LevelForFile and the pattern setters
 * share mutex_, and patterns are matched with GlobMatch.
 */
#include "client/base/instrumentation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/base/clock.h"
#include "client/base/redaction.h"

namespace orvo {
namespace {

// Formatter room for the common message, terminator included; longer
// messages are formatted again at their exact size.
constexpr size_t kMessageRoom = 1000;

// Get calls this each time the slot is empty, so every use after Cleanup prints it again.
void WarnUsedAfterCleanup() {
  std::fprintf(stderr, "WARNING: Orvo %s is being used after Cleanup!\n",
               "logger");
  std::fflush(stderr);
}

// Decimal text of an integer.
class Decimal {
 public:
  // Writes digits backwards from the end of buffer_; the do-while still writes "0" for zero. For
  // 305 it writes '5', '0', '3', leaving begin_ at '3' and size() at 3.
  Decimal(unsigned long long magnitude, bool negative) {
    char* p = buffer_ + sizeof(buffer_);
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    begin_ = p;
  }
  // Widened before negating: -2147483648 has no int32 negation, but as int64 it gives magnitude
  // 2147483648 with negative set.
  static Decimal Of(int32_t value) {
    int64_t wide = value;
    return Decimal(static_cast<unsigned long long>(wide < 0 ? -wide : wide),
                   wide < 0);
  }

  const char* data() const { return begin_; }
  size_t size() const {
    return static_cast<size_t>(buffer_ + sizeof(buffer_) - begin_);
  }

 private:
  char buffer_[24];
  const char* begin_;
};

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The line prefix: "[%llu] %s:%i:%s " (thread id, base name, line,
// function), "[%llu] %s:%s " for line 0, or "[%llu] " without a location.
// Built at its exact length, so names of any length fit.
class Prefix {
 public:
  Prefix(const Location* location, unsigned long long thread_id)
      : thread_(thread_id, false),
        line_(Decimal::Of(location != nullptr ? location->line() : 0)) {
    length_ = thread_.size() + 3;  // "[", "] ".
    if (location == nullptr) return;
    with_location_ = true;
    with_line_ = location->line() != 0;
    basename_ = OrEmpty(location->file_basename());
    function_ = OrEmpty(location->function());
    basename_length_ = std::strlen(basename_);
    function_length_ = std::strlen(function_);
    length_ += basename_length_ + 1 + function_length_ + 1;  // ":", " ".
    if (with_line_) length_ += line_.size() + 1;              // ":".
  }

  size_t length() const { return length_; }

  // Writes the prefix, without terminator, to out[0, length()).
  void WriteTo(char* out) const {
    *out++ = '[';
    out = Copy(out, thread_.data(), thread_.size());
    *out++ = ']';
    *out++ = ' ';
    if (!with_location_) return;
    out = Copy(out, basename_, basename_length_);
    *out++ = ':';
    if (with_line_) {
      out = Copy(out, line_.data(), line_.size());
      *out++ = ':';
    }
    out = Copy(out, function_, function_length_);
    *out = ' ';
  }

 private:
  static char* Copy(char* out, const char* text, size_t length) {
    std::memcpy(out, text, length);
    return out + length;
  }

  Decimal thread_;
  Decimal line_;
  bool with_location_ = false;
  bool with_line_ = false;
  const char* basename_ = "";
  const char* function_ = "";
  size_t basename_length_ = 0;
  size_t function_length_ = 0;
  size_t length_ = 0;
};

}  // namespace

std::atomic<Instrumentation*>& Instrumentation::Slot() {
  // Never destroyed, so logging from static destructors stays safe.
  static auto* slot = new std::atomic<Instrumentation*>(new Instrumentation());
  return *slot;
}

void Instrumentation::Initialize(
    std::shared_ptr<InstrumentationProvider> provider) {
  std::atomic<Instrumentation*>& slot = Slot();
  Instrumentation* instance = slot.load(std::memory_order_acquire);
  if (instance == nullptr) {
    instance = new Instrumentation();
    slot.store(instance, std::memory_order_release);
  }
  instance->SetProvider(provider);
}

void Instrumentation::Cleanup() {
  // exchange takes the instance out of the slot and deletes it in one step; on an empty slot it
  // deletes null, which does nothing.
  delete Slot().exchange(nullptr, std::memory_order_acq_rel);
}

Instrumentation* Instrumentation::Get() {
  Instrumentation* instance = Slot().load(std::memory_order_acquire);
  if (instance == nullptr) WarnUsedAfterCleanup();
  return instance;
}

void Instrumentation::SetDefaultLevel(LogLevel level) {
  Instrumentation* instance = Get();
  if (instance == nullptr) return;
  // Held so the change cannot land in the middle of a LevelForFile call, which reads the default
  // and the patterns under the same lock.
  std::lock_guard<std::mutex> lock(instance->mutex_);
  instance->default_level_.store(level, std::memory_order_relaxed);
}

LogLevel Instrumentation::GetDefaultLevel() {
  Instrumentation* instance = Get();
  return instance != nullptr
             ? instance->default_level_.load(std::memory_order_relaxed)
             : LogLevel::kUnassigned;
}

void Instrumentation::AddLevelPattern(const std::string& pattern,
                                      LogLevel level) {
  Instrumentation* instance = Get();
  if (instance == nullptr) return;
  std::lock_guard<std::mutex> lock(instance->mutex_);
  instance->level_patterns_.emplace_back(pattern, level);
}

void Instrumentation::RemoveLevelPattern(const std::string& pattern) {
  Instrumentation* instance = Get();
  if (instance == nullptr) return;
  std::lock_guard<std::mutex> lock(instance->mutex_);
  auto& patterns = instance->level_patterns_;
  // Erase-remove drops every equal entry and keeps the rest in order, so later patterns still win.
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                [&](const auto& entry) {
                                  return entry.first == pattern;
                                }),
                 patterns.end());
}

const char* Instrumentation::LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFine:
      return "FINE";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kNone:
      return "NONE";
    case LogLevel::kUnassigned:
      return "UNASSIGNED";
  }
  return "";
}

void Instrumentation::SetProvider(
    std::weak_ptr<InstrumentationProvider> provider) {
  provider_ = std::move(provider);
}

LogLevel Instrumentation::LevelForFile(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogLevel result = default_level_.load(std::memory_order_relaxed);
  if (name == nullptr) return result;
  // The key is the name up to its first '.': "socket.cc" gives "socket", and "a.b.cc" gives "a".
  size_t key_length = 0;
  while (name[key_length] != '\0' && name[key_length] != '.') ++key_length;
  // Every pattern is tried and the last match wins: with ("s*", FINE) then ("socket", ERROR),
  // "socket.cc" gets ERROR.
  for (const auto& [pattern, level] : level_patterns_) {
    if (GlobMatch(pattern.data(), pattern.size(), name, key_length)) {
      result = level;
    }
  }
  return result;
}

void Instrumentation::FormatAndEmit(LogLevel level, const Location* location,
                                    const char* format, va_list args) {
  Prefix prefix(location, CurrentThreadId());
  const size_t prefix_length = prefix.length();

  // The first pass formats into kMessageRoom bytes placed after the room left for the prefix.
  size_t room = kMessageRoom;
  std::unique_ptr<char[]> line(new char[prefix_length + room]);
  va_list pass;
  // Each pass works on a copy, because vsnprintf consumes the list it is given and a second pass
  // may need args again.
  va_copy(pass, args);
  int message_length =
      std::vsnprintf(line.get() + prefix_length, room, format, pass);
  va_end(pass);
  // On a formatting error the message is left empty, and the line is the prefix alone.
  if (message_length < 0) {
    line[prefix_length] = '\0';
  } else if (static_cast<size_t>(message_length) >= room) {
    room = static_cast<size_t>(message_length) + 1;
    line.reset(new char[prefix_length + room]);
    va_copy(pass, args);
    std::vsnprintf(line.get() + prefix_length, room, format, pass);
    va_end(pass);
  }

  // Redacted before the prefix is written, so only the terminated message is scanned, and the file
  // and function names stay as they are.
  Redact(line.get() + prefix_length);
  prefix.WriteTo(line.get());

  // Ownership of the line moves to the provider; once the provider is gone, lines go to standard
  // error instead.
  if (std::shared_ptr<InstrumentationProvider> provider = provider_.lock()) {
    provider->Log(level, std::move(line));
    return;
  }
  std::fprintf(stderr, "%s\n", line.get());
  std::fflush(stderr);
}

void Instrumentation::Redact(char* message) const {
  RedactCredentials(message, std::strlen(message));
}

// Matches a leading run of equal or '?' characters, then tries the pattern after a '*' against
// each suffix of the key. For "s*t" and "socket", 's' matches, and "t" is then tried against
// "ocket", "cket" and so on until it matches "t".
bool GlobMatch(const char* pattern, size_t pattern_length, const char* key,
               size_t key_length) {
  const size_t m = pattern_length;
  const size_t n = key_length;
  if (m == 0) return n == 0;
  if (n == 0) return m == 1 && pattern[0] == '*';
  size_t i = 0;
  // A '*' facing a '*' in the key is consumed like a literal.
  while (pattern[i] == '?' || pattern[i] == key[i]) {
    // Once the pattern is used up, it is a match only if the key ends at the same place.
    if (i + 1 == m) return i + 1 == n;
    // Once the key is used up, only a single trailing '*' can still match, so "ab*" matches "ab"
    // but "ab*c" does not.
    if (i + 1 == n) return m == i + 2 && pattern[i + 1] == '*';
    ++i;
  }
  if (pattern[i] != '*') return false;
  if (i + 1 == m) return true;
  for (size_t k = i; k < n; ++k) {
    if (GlobMatch(pattern + i + 1, m - i - 1, key + k, n - k)) return true;
  }
  return false;
}

void LogAtLevel(LogLevel level, const Location* location, const char* format,
                ...) {
  va_list args;
  va_start(args, format);
  LogAtLevelV(level, location, format, args);
  va_end(args);
}

void LogAtLevelV(LogLevel level, const Location* location, const char* format,
                 va_list args) {
  // Get warns when there is no instance, and the line is then dropped.
  Instrumentation* instance = Instrumentation::Get();
  if (instance != nullptr) {
    instance->FormatAndEmit(level, location, format, args);
  }
}

}  // namespace orvo
