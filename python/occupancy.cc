#include "python/occupancy.h"

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <string>

#include "client/common/http_delegate.h"
#include "python/collector.h"

namespace orvo {
namespace python {
namespace {

// The calls inside an occupancy under way on this thread.
thread_local CallsOnThread<Occupancy> insides;

// The list of every occupancy, newest first.
Occupancy* occupancies = nullptr;

class TiedDelegate final : public HttpDelegate {
 public:
  TiedDelegate(std::shared_ptr<Occupancy> occupancy,
               std::unique_ptr<HttpDelegate> delegate)
      : HttpDelegate(delegate->should_cancel_request()),
        occupancy_(std::move(occupancy)),
        delegate_(std::move(delegate)) {}

  ~TiedDelegate() override {
    Inside inside(occupancy_);
    delegate_.reset();
  }

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    Inside inside(occupancy_);
    return delegate_->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    Inside inside(occupancy_);
    delegate_->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    Inside inside(occupancy_);
    delegate_->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    Inside inside(occupancy_);
    delegate_->OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    Inside inside(occupancy_);
    delegate_->OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    Inside inside(occupancy_);
    delegate_->FlushReceivedDataChunksAsync(std::move(callback));
  }
  void OnResponseComplete(kesta::ds::Status transport_status) override {
    Inside inside(occupancy_);
    delegate_->OnResponseComplete(transport_status);
  }
  bool IsOnline() override {
    Inside inside(occupancy_);
    return delegate_->IsOnline();
  }

 private:
  const std::shared_ptr<Occupancy> occupancy_;
  std::unique_ptr<HttpDelegate> delegate_;
};

}  // namespace

bool releases_due = false;

Occupancy::Occupancy() : next_(occupancies) {
  if (next_ != nullptr) next_->previous_ = this;
  occupancies = this;
}

Occupancy::~Occupancy() {
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    occupancies = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

void Occupancy::LetGo(std::function<void()> release) {
  release_ = std::move(release);
  if (calls_ == 0) Release();
}

bool Occupancy::CallsBeyondRunningStack() const {
  int beneath = 0;
  for (const auto& call : insides) {
    if (call.value != this) continue;
    for (PyFrameObject* frame = PyThreadState_GET()->frame; frame != nullptr;
         frame = frame->f_back) {
      if (call.key == frame) {
        ++beneath;
        break;
      }
    }
  }
  return beneath != calls_;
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
    : occupancy_(std::move(occupancy)), key_(CurrentStackKey()) {
  ++occupancy_->calls_;
  insides.Add(key_, occupancy_.get());
}

Inside::~Inside() {
  insides.Remove(key_);
  occupancy_->Leave();
}

std::shared_ptr<Occupancy> InnermostOccupancy() {
  Occupancy* innermost = insides.InnermostOfRunningStack();
  return innermost == nullptr ? nullptr : innermost->shared_from_this();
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
