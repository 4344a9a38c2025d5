#include "python/binding.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client/common/http_client.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

using kesta::ds::Status;

// A request of native code while the host performs it: the requester's
// delegate, and whether the request is over for the requester.
class RequestInHost {
 public:
  explicit RequestInHost(std::unique_ptr<HttpDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  HttpDelegate* delegate() const { return delegate_.get(); }

  // False once the request ended as failed: nothing reaches the requester
  // from then on.
  bool open() const { return state_.load() != kEnded; }

  // The host's completion: passed on unless the request ended as failed.
  void Complete(Status transport_status) {
    int seen = kOpen;
    if (!state_.compare_exchange_strong(seen, kCompleted) && seen == kEnded) {
      return;
    }
    delegate_->OnResponseComplete(transport_status);
  }

  // Execute raised: the requester hears of a failed request, once, unless
  // the host completed it first.
  void EndAsFailed() {
    int seen = kOpen;
    if (delegate_ && state_.compare_exchange_strong(seen, kEnded)) {
      delegate_->OnResponseComplete(kesta::ds::GENERIC_ERROR);
    }
  }

 private:
  enum { kOpen, kCompleted, kEnded };
  const std::unique_ptr<HttpDelegate> delegate_;
  std::atomic<int> state_{kOpen};
};

// The delegate the host receives: the requester's, up to the end of a
// request whose Execute raised. It shares the requester's cancel flag. Its
// class is not bound, so Python sees a plain HttpDelegate.
class DelegateInHost : public HttpDelegate {
 public:
  explicit DelegateInHost(std::shared_ptr<RequestInHost> request)
      : HttpDelegate(request->delegate()->should_cancel_request()),
        request_(std::move(request)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    if (!request_->open()) return 0;
    return request_->delegate()->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    if (request_->open()) {
      request_->delegate()->OnRequestDataRequestedAsync(buffer, size,
                                                        std::move(callback));
    } else if (callback) {
      callback(0);
    }
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    if (request_->open()) {
      request_->delegate()->OnResponseCodeReceived(http_code);
    }
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    if (request_->open()) {
      request_->delegate()->OnResponseHeaderReceived(std::move(key),
                                                     std::move(value));
    }
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    if (request_->open()) {
      request_->delegate()->OnResponseDataChunkReceived(std::move(buffer));
    }
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    if (request_->open()) {
      request_->delegate()->FlushReceivedDataChunksAsync(std::move(callback));
    } else if (callback) {
      callback();
    }
  }
  void OnResponseComplete(Status transport_status) override {
    request_->Complete(transport_status);
  }
  bool IsOnline() override { return request_->delegate()->IsOnline(); }

 private:
  const std::shared_ptr<RequestInHost> request_;
};

class PyHttpClient : public HttpClient {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kExecute[] = "Execute";

  // The override receives its own RequestContext and becomes the only owner
  // of the delegate it is given: the requester's delegate lives as long as
  // that Python object, or until a raising Execute has ended the request
  // (see host_call.h).
  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    // Tied to the object whose call made it, as every continuation the
    // host receives.
    delegate = TieToInnermost(std::move(delegate));
    std::shared_ptr<RequestInHost> request;
    if (delegate) {
      request = std::make_shared<RequestInHost>(std::move(delegate));
    }
    if (!TryCallOverride(this, "HttpClient::Execute", [&]() {
          ORVO_OVERRIDE_PURE(
              void, HttpClient, kExecute, std::move(request_context),
              std::unique_ptr<HttpDelegate>(
                  request ? new DelegateInHost(request) : nullptr));
        }) &&
        request) {
      request->EndAsFailed();
    }
  }
};

// Python cannot give up its ownership of a delegate, so none is passed on
// from this side.
void ExecuteFromPython(HttpClient& self, RequestContext request_context,
                       HttpDelegate* delegate) {
  self.Execute(std::move(request_context), nullptr);
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_http_client(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::HttpClient;
  using orvo::HttpDelegate;
  using orvo::HttpMethod;
  using orvo::RequestContext;
  module.doc() = "http_client.h bindings.";

  auto http_method = orvo::python::BindEnum<HttpMethod>(
      module, "HttpMethod", "Represents the method type for a HTTP request.");
  http_method.value("GET", HttpMethod::GET)
      .value("POST", HttpMethod::POST)
      .value("PUT", HttpMethod::PUT)
      .value("HEAD", HttpMethod::HEAD)
      .value("DELETE", HttpMethod::DELETE);

  // No constructor: a RequestContext comes only with Execute. The flag the
  // host must not see is left out and keeps its value.
  orvo::python::BindClass<RequestContext>(
      module, "RequestContext",
      "Request parameters passed by the client to the HttpClient.")
      .def_readwrite("http_method", &RequestContext::http_method)
      .def_readwrite("url", &RequestContext::url)
      .def_readwrite("has_body_data_sender",
                     &RequestContext::has_body_data_sender)
      .def_readwrite("has_async_data_reader",
                     &RequestContext::has_async_data_reader)
      .def_readwrite("request_body_size", &RequestContext::request_body_size)
      .def_readwrite("headers", &RequestContext::headers)
      .def_readwrite("low_priority", &RequestContext::low_priority)
      .def_readwrite("max_idle_seconds", &RequestContext::max_idle_seconds);

  auto client =
      orvo::python::BindClass<HttpClient, orvo::python::PyHttpClient>(
          module, "HttpClient",
          "This abstract class implements a basic HTTP client that supports "
          "executing HTTP requests.  Clients should subclass this and "
          "implement Execute().");
  client.def(py::init<>(), "Constructor.")
      .def("Execute", orvo::python::ByPython(&orvo::python::ExecuteFromPython),
           py::arg("request_context"), py::arg("delegate"),
           "Executes the HTTP request defined by |request_context|, notifying "
           "different events to |delegate| (see HttpDelegate interface).");
  orvo::python::RegisterOverridable(client,
                                    {orvo::python::PyHttpClient::kExecute});
}
