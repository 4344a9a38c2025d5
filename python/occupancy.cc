#include "python/occupancy.h"

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <string>

#include "client/common/http_delegate.h"
#include "python/collector.h"
#include "python/host_call.h"

namespace orvo {
namespace python {
namespace {

// The calls inside an occupancy under way on this thread.
thread_local CallsOnThread<Occupancy> insides;

// The list of every occupancy, newest first.
Occupancy* occupancies = nullptr;

}  // namespace

class TiedDelegate final : public HttpDelegate {
 public:
  TiedDelegate(std::shared_ptr<Occupancy> occupancy,
               std::unique_ptr<HttpDelegate> delegate)
      : HttpDelegate(delegate->should_cancel_request()),
        occupancy_(std::move(occupancy)),
        delegate_(std::move(delegate)),
        next_(occupancy_->requests_) {
    if (next_ != nullptr) next_->previous_ = this;
    occupancy_->requests_ = this;
  }

  ~TiedDelegate() override {
    if (previous_ != nullptr) {
      previous_->next_ = next_;
    } else {
      occupancy_->requests_ = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
    Inside inside(occupancy_);
    delegate_.reset();
  }

  // Tells every request of `occupancy` that the host still has to end.
  static void CancelAll(const Occupancy& occupancy) {
    for (TiedDelegate* request = occupancy.requests_; request != nullptr;
         request = request->next_) {
      request->should_cancel_request()->store(true);
    }
  }

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    if (occupancy_->stopped()) return 0;
    Inside inside(occupancy_);
    return delegate_->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    if (occupancy_->stopped()) {
      if (callback) callback(0);
      return;
    }
    Inside inside(occupancy_);
    delegate_->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    if (occupancy_->stopped()) return;
    Inside inside(occupancy_);
    delegate_->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    if (occupancy_->stopped()) return;
    Inside inside(occupancy_);
    delegate_->OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    if (occupancy_->stopped()) return;
    Inside inside(occupancy_);
    delegate_->OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    if (occupancy_->stopped()) {
      if (callback) callback();
      return;
    }
    Inside inside(occupancy_);
    delegate_->FlushReceivedDataChunksAsync(std::move(callback));
  }
  void OnResponseComplete(kesta::ds::Status transport_status) override {
    if (occupancy_->stopped()) return;
    Inside inside(occupancy_);
    delegate_->OnResponseComplete(transport_status);
  }
  bool IsOnline() override {
    if (occupancy_->stopped()) return true;
    Inside inside(occupancy_);
    return delegate_->IsOnline();
  }

 private:
  const std::shared_ptr<Occupancy> occupancy_;
  std::unique_ptr<HttpDelegate> delegate_;
  // The other requests of the occupancy.
  TiedDelegate* previous_ = nullptr;
  TiedDelegate* next_;
};

bool releases_due = false;

Occupancy::Occupancy() : next_(occupancies) {
  if (next_ != nullptr) next_->previous_ = this;
  occupancies = this;
}

Occupancy::~Occupancy() {
  Py_XDECREF(watch_);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    occupancies = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

void Occupancy::LetGo(std::function<void()> release) {
  stopped_ = true;
  // Stopped for good: the weak reference goes under the lock now rather
  // than with the last copy of a tied continuation, wherever that goes.
  Py_CLEAR(watch_);
  TiedDelegate::CancelAll(*this);
  release_ = std::move(release);
  if (calls_ == 0) Release();
}

bool Occupancy::Watch(PyObject* object) {
  PyObject* watch = PyWeakref_NewRef(object, nullptr);
  if (watch == nullptr) return false;
  Py_XDECREF(watch_);
  watch_ = watch;
  return true;
}

void Occupancy::Leave() {
  if (--calls_ == 0 && release_) ReleaseOutsideCollections();
}

// Runs on the stack of the last call's return, which may be another
// greenlet's than the collection that let go of the object, while that
// collection waits in a finalizer it ran.
void Occupancy::ReleaseOutsideCollections() {
  if (CollectionUnderWay()) {
    releases_due = true;
    return;
  }
  // The check may have run Python code: a call may have entered, or the
  // release run, meanwhile. None runs between here and the release.
  if (calls_ == 0 && release_) Release();
}

// Touches nothing of this occupancy once the release has run: the release
// may destroy it.
void Occupancy::Release() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  {
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }
  PyErr_Restore(type, value, traceback);
}

Inside::Inside(std::shared_ptr<Occupancy> occupancy)
    : occupancy_(std::move(occupancy)),
      key_(CurrentStackKey()),
      scope_(HostCallScope::Current()),
      outer_(scope_ != nullptr ? scope_->work_ : nullptr) {
  ++occupancy_->calls_;
  insides.Add(key_, occupancy_.get());
  if (scope_ != nullptr) scope_->work_ = occupancy_.get();
}

// The calls inside within one call into the module end innermost first:
// native code switches no greenlet but through Python, which enters the
// module again in a call of its own.
Inside::~Inside() {
  if (scope_ != nullptr) scope_->work_ = outer_;
  insides.Remove(key_);
  occupancy_->Leave();
}

std::shared_ptr<Occupancy> InnermostOccupancy() {
  const HostCallScope* scope = HostCallScope::Current();
  Occupancy* work = scope == nullptr ? nullptr : scope->work();
  return work == nullptr ? nullptr : work->shared_from_this();
}

std::unique_ptr<HttpDelegate> TieToInnermost(
    std::unique_ptr<HttpDelegate> delegate) {
  std::shared_ptr<Occupancy> occupancy = InnermostOccupancy();
  if (!occupancy || !delegate) return delegate;
  return std::make_unique<TiedDelegate>(std::move(occupancy),
                                        std::move(delegate));
}

void RunDueReleases() {
  releases_due = false;
  auto first_due = [] {
    Occupancy* due = occupancies;
    while (due != nullptr && (due->calls_ != 0 || !due->release_)) {
      due = due->next_;
    }
    return due;
  };
  while (first_due() != nullptr) {
    if (CollectionUnderWay()) {
      releases_due = true;
      return;
    }
    // The check and each release may end or add occupancies, and run or
    // hold back releases: the search starts again.
    if (Occupancy* due = first_due()) due->Release();
  }
}

// A forked child runs on a copy of the thread that forked, alone: the calls
// of other threads never return in it. It counts again the calls of its own
// thread only, in every greenlet, as each may still return. Plain reads and
// writes, as befits the moment after fork; the forking thread held the
// interpreter lock, under which all of this changes.
void ForgetOtherThreadsCalls() {
  for (Occupancy* occupancy = occupancies; occupancy != nullptr;
       occupancy = occupancy->next_) {
    occupancy->calls_ = 0;
  }
  for (const auto& call : insides) ++call.value->calls_;
  for (Occupancy* occupancy = occupancies; occupancy != nullptr;
       occupancy = occupancy->next_) {
    if (occupancy->calls_ == 0 && occupancy->release_) releases_due = true;
  }
}

namespace {

// At load time, as the clock's handler: on the first use, a fork on another
// thread could copy the process while the handler is being registered.
[[maybe_unused]] const bool forgets_in_child =
    pthread_atfork(nullptr, nullptr, &ForgetOtherThreadsCalls) == 0;

}  // namespace

}  // namespace python
}  // namespace orvo
