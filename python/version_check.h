// The interpreter check of the module entry, apart from the interpreter so
// that it can be tested natively.
#ifndef ORVO_PYTHON_VERSION_CHECK_H_
#define ORVO_PYTHON_VERSION_CHECK_H_

#include <optional>
#include <string>

namespace orvo {
namespace python {

// The series the module was compiled for.
inline constexpr char kCompiledPythonVersion[] = "2.7";

// Empty when `interpreter_version` (the interpreter's full version string)
// belongs to the compiled series: it begins with "2.7" and no further digit
// follows. Otherwise the text of the ImportError that refuses the import.
std::optional<std::string> CheckInterpreterVersion(
    const char* interpreter_version);

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_VERSION_CHECK_H_
