// Whether the interpreter's cyclic collector is under way. The lists of what
// a collection found unreachable (and of what it keeps for finalizers and
// weak-reference callbacks) have their heads on the stack of the greenlet
// that collects, and stay there until the collection is over, also while a
// finalizer or callback it runs has switched to another greenlet (whose
// frames then take those addresses) or let another thread run. Freeing a
// listed object unlinks it through those heads.
//
// Used under the interpreter lock only.
#ifndef ORVO_PYTHON_COLLECTOR_H_
#define ORVO_PYTHON_COLLECTOR_H_

namespace orvo {
namespace python {

// Whether a collection is under way on any thread or greenlet. CPython 2.7
// tells only through gc.collect, which returns at once, having found
// nothing, while one is: so this collects the youngest generation, where a
// cycle made for the purpose tells whether it ran. When none is under way
// it thus runs that generation's finalizers and weak-reference callbacks
// (Python code), as any allocation may; for rare paths only. Leaves the
// pending error as it was; says under way when it cannot tell (no memory),
// so that a caller waits rather than risks the collector's lists.
bool CollectionUnderWay();

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_COLLECTOR_H_
