// Live heap bytes of the whole process, counted by replacements of the
// global allocation functions. A binary that links orvo_heap_counter gets
// them, for memory tests and benchmarks; any other binary keeps the
// library's own. Thread-safe; counts the usable size of every block.
#ifndef ORVO_TESTING_HEAP_COUNTER_H_
#define ORVO_TESTING_HEAP_COUNTER_H_

#include <cstdint>

namespace orvo {
namespace testing {

// Bytes in blocks that operator new handed out and delete has not freed.
int64_t LiveHeapBytes();

// The most LiveHeapBytes has been since the last ResetPeakHeapBytes.
int64_t PeakHeapBytes();
void ResetPeakHeapBytes();

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_HEAP_COUNTER_H_
