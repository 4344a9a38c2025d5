// When a native object that the host can let go of from inside the object's
// own calls is destroyed: once no call is under way inside it, on any
// thread. A call is inside the object while one of its bound methods runs,
// or one of the continuations it handed the host (a scheduled task, an HTTP
// delegate, a network listener), each tied to the object whose work made
// it. Calls of other objects never hold a release back, whatever threads
// they run on; a forked child keeps only the calls of the thread that
// forked, the only one it has.
//
// Letting go of the object stops it at once, whatever call is under way
// inside it, and only its memory waits: every request it handed the host is
// told to end (its cancel flag), no continuation of its runs any more, and
// its work still under way (a call waiting in a hook on another greenlet or
// thread, which may come back at any time) calls nothing in Python: one
// rule where native code calls the host (see TryCallPython) drops every
// such call, task, request, metric, log line and callback alike, so that a
// host object the collector tore meanwhile is never touched. An object the
// collector found unreachable counts as let go of from then on: it clears
// the weak references to a cycle before any Python code runs in the
// collection, and clears the cycle's objects, this one among them, after.
//
// The cyclic collector may be what lets go of the object, and the lists of
// what a collection found unreachable stay on the collecting greenlet's
// stack until it is over (see collector.h). A release that a call held back
// frees what the object held on whatever stack that call returns on, so it
// never runs while a collection is under way: it waits for a later return
// into the module (RunDueReleases). A release at once, when the object is
// let go of with no call inside, runs where that happens, as any object's
// release does.
//
// Used under the interpreter lock only, copies of tied continuations
// included (the host holds them as Python objects).
#ifndef ORVO_PYTHON_OCCUPANCY_H_
#define ORVO_PYTHON_OCCUPANCY_H_

#include <functional>
#include <memory>
#include <utility>

#include "python/calls_on_thread.h"

namespace orvo {

class HttpDelegate;

namespace python {

class HostCallScope;
class TiedDelegate;

// Made only by std::make_shared.
class Occupancy : public std::enable_shared_from_this<Occupancy> {
 public:
  Occupancy();
  ~Occupancy();

  Occupancy(const Occupancy&) = delete;
  Occupancy& operator=(const Occupancy&) = delete;

  // Stops the object (see above), then runs `release` once no call is
  // inside: at once when none is, else when the last one returns, unless a
  // collection is under way then, in which case at the first return into
  // the module once none is. It runs once. The pending Python error, if
  // any, is set aside while it runs. A release may run Python code, and so
  // enter the module again; so may the check for a collection. Stopping
  // runs no Python code.
  // REQUIRES: called once; `release` throws nothing.
  void LetGo(std::function<void()> release);

  // The object counts as stopped once the collector finds `object`, the
  // Python object that holds it, unreachable, before it lets go of it;
  // false, with the Python error set, if it cannot be watched.
  bool Watch(PyObject* object);

  // Whether the object was let go of, or found unreachable by the
  // collector. Calls no Python code.
  bool stopped() const {
    return stopped_ ||
           (watch_ != nullptr && PyWeakref_GET_OBJECT(watch_) == Py_None);
  }

 private:
  friend class Inside;
  friend class TiedDelegate;
  friend void RunDueReleases();
  friend void ForgetOtherThreadsCalls();

  void Leave();
  void ReleaseOutsideCollections();
  void Release();

  int calls_ = 0;
  std::function<void()> release_;
  bool stopped_ = false;
  // A weak reference to the Python object that holds this one, or null.
  PyObject* watch_ = nullptr;
  // The requests handed to the host whose delegates are still alive, newest
  // first.
  TiedDelegate* requests_ = nullptr;
  // Every occupancy, for a forked child to count again.
  Occupancy* previous_ = nullptr;
  Occupancy* next_ = nullptr;
};

// One call inside `occupancy`, on this thread, for as long as it lives:
// the work of the innermost call into the module of the running greenlet
// (see HostCallScope) is this occupancy's meanwhile, and the continuations
// made in it are tied to it. A greenlet that switched away inside another
// object's call leaves that call under way, but what runs now is this
// greenlet's work; and a call the host makes into the module from inside
// the object's hook is the host's, not the object's. When the last call
// inside an occupancy that was let go of leaves, it runs the release.
class Inside {
 public:
  explicit Inside(std::shared_ptr<Occupancy> occupancy);
  ~Inside();

  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  const std::shared_ptr<Occupancy> occupancy_;
  const StackKey key_;
  // The call whose work this is, if any, and its work before.
  HostCallScope* const scope_;
  Occupancy* const outer_;
};

// The occupancy whose work the innermost call into the module of the
// running greenlet runs; null outside any.
std::shared_ptr<Occupancy> InnermostOccupancy();

// `continuation` as one whose calls are inside the occupancy whose work
// makes it (see InnermostOccupancy); unchanged outside any such work, or if
// empty. Once the occupancy stopped, its calls run nothing.
template <typename... Args>
std::function<void(Args...)> TieToInnermost(
    std::function<void(Args...)> continuation) {
  std::shared_ptr<Occupancy> occupancy = InnermostOccupancy();
  if (!occupancy || !continuation) return continuation;
  return [occupancy = std::move(occupancy),
          continuation = std::move(continuation)](Args... args) {
    if (occupancy->stopped()) return;
    Inside inside(occupancy);
    continuation(std::forward<Args>(args)...);
  };
}

// The same for an HTTP delegate handed to the host: every call of it, and
// its destruction, is inside. It shares the delegate's cancel flag, which
// stopping sets; once stopped, it passes nothing on, and answers a call
// that waits for an answer at once (no bytes, flushed, online), so that
// nothing of the host's waits on it.
std::unique_ptr<HttpDelegate> TieToInnermost(
    std::unique_ptr<HttpDelegate> delegate);

// Set when releases wait for no call: in a forked child whose releases
// waited only for calls of threads the child does not have, and when the
// last call returned while a collection was under way. RunDueReleases runs
// them; every return into the module from Python calls it while this is
// set.
extern bool releases_due;

// Runs the releases of every occupancy let go of with no call inside, unless
// a collection is under way, in which case they stay due.
void RunDueReleases();

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_OCCUPANCY_H_
