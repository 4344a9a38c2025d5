// Type-erased, reference-counted callables that carry bound tasks. An invoker
// stores its target and bound arguments once; every call passes the bound
// arguments by reference to the stored copies (so a by-value parameter gets a
// fresh copy per call), then the call's own arguments. The counts are atomic:
// copies may be made and dropped on any thread.
#ifndef ORVO_CLIENT_BASE_FUNCTION_INVOKER_H_
#define ORVO_CLIENT_BASE_FUNCTION_INVOKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvo {

template <typename Sig>
class FunctionInvoker;

template <typename R, typename... A>
class FunctionInvoker<R(A...)> {
 public:
  virtual ~FunctionInvoker() = default;
  virtual R Invoke(A... args) = 0;
};

// A plain function pointer with its leading arguments bound.
template <typename Sig, typename FunctionPointer, typename... Bound>
class FunctionInvokerImpl;

template <typename R, typename... A, typename FunctionPointer,
          typename... Bound>
class FunctionInvokerImpl<R(A...), FunctionPointer, Bound...>
    : public FunctionInvoker<R(A...)> {
 public:
  template <typename... Args>
  explicit FunctionInvokerImpl(FunctionPointer function, Args&&... bound)
      : function_(function), bound_(std::forward<Args>(bound)...) {}

  R Invoke(A... args) override {
    return std::apply(
        [&](auto&... bound) -> R {
          return function_(bound..., std::forward<A>(args)...);
        },
        bound_);
  }

 private:
  FunctionPointer function_;
  std::tuple<Bound...> bound_;
};

template <typename Sig, typename FunctionPointer, typename... Args>
std::shared_ptr<FunctionInvoker<Sig>> MakeFunctionInvoker(
    FunctionPointer function, Args&&... bound) {
  return std::make_shared<
      FunctionInvokerImpl<Sig, FunctionPointer, std::decay_t<Args>...>>(
      function, std::forward<Args>(bound)...);
}

// A member function of a shared object with a leading slot index bound; the
// per-slot completions of PromiseAllInvoker.
template <typename T, typename Arg = bool>
class MethodInvokerImpl : public FunctionInvoker<void(Arg)> {
 public:
  using Method = void (T::*)(uint64_t, Arg);

  MethodInvokerImpl(std::shared_ptr<T> object, Method method, uint64_t index)
      : object_(std::move(object)), method_(method), index_(index) {}

  void Invoke(Arg value) override {
    ((*object_).*method_)(index_, std::forward<Arg>(value));
  }

 private:
  std::shared_ptr<T> object_;
  Method method_;
  uint64_t index_;
};

// A shared handle to an invoker, convertible to a std::function that keeps
// the invoker alive.
template <typename Sig>
class Function;

template <typename R, typename... A>
class Function<R(A...)> {
 public:
  explicit Function(std::shared_ptr<FunctionInvoker<R(A...)>> invoker)
      : invoker_(std::move(invoker)) {}

  operator std::function<R(A...)>() const {  // NOLINT: meant to convert
    std::shared_ptr<FunctionInvoker<R(A...)>> invoker = invoker_;
    return [invoker](A... args) -> R {
      return invoker->Invoke(std::forward<A>(args)...);
    };
  }

 private:
  std::shared_ptr<FunctionInvoker<R(A...)>> invoker_;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_FUNCTION_INVOKER_H_
