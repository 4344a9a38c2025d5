// When a native object that the host can let go of from inside the object's
// own calls is destroyed: once no call is under way inside it, on any
// thread. A call is inside the object while one of its bound methods runs,
// or one of the continuations it handed the host (a scheduled task, an HTTP
// delegate, a network listener), each tied to the object whose call made
// it. Calls of other objects never hold a release back, whatever threads
// they run on; a forked child keeps only the calls of the thread that
// forked, the only one it has.
//
// The cyclic collector may be what lets go of the object, and the lists of
// what a collection found unreachable stay on the collecting greenlet's
// stack until it is over (see collector.h). A release that a call held back
// frees what the object held on whatever stack that call returns on, so it
// never runs while a collection is under way: it waits for a later return
// into the module (RunDueReleases). A release at once, when the object is
// let go of with no call inside, runs where that happens, as any object's
// release does. And the references of an object with a call inside on
// another stack are held from outside as far as the collector goes (see
// HasCallsElsewhere).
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

// Made only by std::make_shared.
class Occupancy : public std::enable_shared_from_this<Occupancy> {
 public:
  Occupancy();
  ~Occupancy();

  Occupancy(const Occupancy&) = delete;
  Occupancy& operator=(const Occupancy&) = delete;

  // Runs `release` once no call is inside: at once when none is, else when
  // the last one returns, unless a collection is under way then, in which
  // case at the first return into the module once none is. It runs once; a
  // call that enters later (a continuation the host still holds) finds the
  // object gone by the object's own checks. The pending Python error, if
  // any, is set aside while it runs. A release may run Python code, and so
  // enter the module again; so may the check for a collection.
  // REQUIRES: called once; `release` throws nothing.
  void LetGo(std::function<void()> release);

  // Whether a call is inside anywhere but on the running greenlet's stack
  // beneath its current frame: on a greenlet that switched away, on another
  // thread, or made with no Python frame beneath it, which cannot be placed
  // without calling into Python. Such a call may use what the object holds
  // (its host objects) at any later moment, and its return may come during
  // a collection on another stack, so the object's traversal shows the
  // collector nothing then: the references count as held from outside, as
  // the frames of a suspended greenlet do, and neither the object nor what
  // it holds is taken for garbage; a later collection takes them once the
  // call returned. Calls of the running greenlet beneath the collection
  // cannot return before it is over, so they hide nothing: an object let go
  // of from inside its own work, by a collection its hook runs, still goes
  // when that work returns. A call of a tied continuation counts as any
  // other; a continuation the host merely holds is no call and holds none
  // of what the object holds, but its call may come after the traversal,
  // during the collection, which is why a release a call held back still
  // waits for the collection to be over. Calls no Python code; walks the
  // running greenlet's frames only when a call is inside.
  bool HasCallsElsewhere() const {
    return calls_ != 0 && CallsBeyondRunningStack();
  }

 private:
  friend class Inside;
  friend void RunDueReleases();
  friend void ForgetOtherThreadsCalls();

  // Apart from every collection's traversal of every object, which only
  // needs the count.
  bool CallsBeyondRunningStack() const;
  void Leave();
  void ReleaseOutsideCollections();
  void Release();

  int calls_ = 0;
  std::function<void()> release_;
  // Every occupancy, for a forked child to count again.
  Occupancy* previous_ = nullptr;
  Occupancy* next_ = nullptr;
};

// One call inside `occupancy`, on this thread, for as long as it lives. The
// innermost one of the running greenlet (see calls_on_thread.h) is the
// occupancy the continuations made in it are tied to: a greenlet that
// switched away inside another object's call leaves that call under way,
// but what runs now is this greenlet's work. When the last call inside an
// occupancy that was let go of leaves, it runs the release.
class Inside {
 public:
  explicit Inside(std::shared_ptr<Occupancy> occupancy);
  ~Inside();

  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  const std::shared_ptr<Occupancy> occupancy_;
  const StackKey key_;
};

// The occupancy of the innermost call of the running greenlet; null outside
// any.
std::shared_ptr<Occupancy> InnermostOccupancy();

// `continuation` as one whose calls are inside the occupancy of the
// innermost call of the running greenlet; unchanged outside any call, or if
// empty.
template <typename... Args>
std::function<void(Args...)> TieToInnermost(
    std::function<void(Args...)> continuation) {
  std::shared_ptr<Occupancy> occupancy = InnermostOccupancy();
  if (!occupancy || !continuation) return continuation;
  return [occupancy = std::move(occupancy),
          continuation = std::move(continuation)](Args... args) {
    Inside inside(occupancy);
    continuation(std::forward<Args>(args)...);
  };
}

// The same for an HTTP delegate handed to the host: every call of it, and
// its destruction, is inside. It shares the delegate's cancel flag.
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
