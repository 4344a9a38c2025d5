// A token that an object owns and hands out weakly with every continuation
// it gives to the host (tasks, network listeners, HTTP delegates, channels):
// once the object is gone, a late call finds the token expired and does
// nothing. Not thread-safe, like the push objects that use it: the host
// delivers their calls one at a time.
#ifndef ORVO_INVALIDATIONS_LIVENESS_H_
#define ORVO_INVALIDATIONS_LIVENESS_H_

#include <memory>
#include <utility>

namespace orvo {
namespace invalidations {
namespace internal {

class Liveness {
 public:
  Liveness() : token_(std::make_shared<char>(0)) {}

  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Silences every continuation bound so far; the owner calls it first
  // thing in its destructor.
  void Invalidate() { token_.reset(); }

  std::weak_ptr<void> Weak() const { return token_; }

  // `f` wrapped so that it runs only while the owner is alive. Costs one
  // atomic load per call.
  template <typename F>
  auto Bind(F f) const {
    return [alive = Weak(), f = std::move(f)](auto&&... args) {
      if (alive.expired()) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> token_;
};

// The weak end of an owner's token, for what the host may keep longer than
// the owner (an HTTP delegate): alive until it is tied to an owner, then as
// long as that owner.
class OwnerLink {
 public:
  void Tie(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    tied_ = true;
  }
  bool Gone() const { return tied_ && owner_.expired(); }

 private:
  std::weak_ptr<void> owner_;
  bool tied_ = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_LIVENESS_H_
