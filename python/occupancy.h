// When a native object that the host can let go of from inside the object's
// own calls is destroyed: once no call is under way inside it, on any
// thread. A call is inside the object while one of its bound methods runs,
// or one of the continuations it handed the host (a scheduled task, an HTTP
// delegate, a network listener), each tied to the object whose call made
// it. Calls of other objects never hold a release back, whatever threads
// they run on; a forked child keeps only the calls of the thread that
// forked, the only one it has.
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
  // the last one returns. It runs once; a call that enters later (a
  // continuation the host still holds) finds the object gone by the
  // object's own checks. The pending Python error, if any, is set aside
  // while it runs. A release may run Python code, and so enter the module
  // again.
  // REQUIRES: called once; `release` throws nothing.
  void LetGo(std::function<void()> release);

 private:
  friend class Inside;
  friend void RunDueReleases();
  friend void ForgetOtherThreadsCalls();

  void Leave();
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

// Set in a forked child whose releases waited only for calls of threads the
// child does not have; RunDueReleases runs them.
extern bool releases_due;

// Runs the releases of every occupancy let go of with no call inside.
void RunDueReleases();

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_OCCUPANCY_H_
