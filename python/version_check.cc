#include "python/version_check.h"

#include <cstring>

namespace orvo {
namespace python {

std::optional<std::string> CheckInterpreterVersion(
    const char* interpreter_version) {
  const size_t length = std::strlen(kCompiledPythonVersion);
  const char* version = interpreter_version ? interpreter_version : "";
  // "2.70" must not pass for "2.7": the character after the series may end
  // the string or be anything but a digit.
  if (std::strncmp(version, kCompiledPythonVersion, length) == 0 &&
      !(version[length] >= '0' && version[length] <= '9')) {
    return std::nullopt;
  }
  return std::string("Python version mismatch: module was compiled for Python ") +
         kCompiledPythonVersion +
         ", but the interpreter version is incompatible: " + version + ".";
}

}  // namespace python
}  // namespace orvo
