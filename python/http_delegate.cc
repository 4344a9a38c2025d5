#include "python/binding.h"

#include <cstring>
#include <memory>
#include <tuple>

#include "client/common/http_delegate.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

using kesta::ds::Status;

// The request body buffer as the override sees it: its text up to the first
// zero byte, never past `size`; None without a buffer.
py::object BufferText(const char* buffer, uint64_t size) {
  if (buffer == nullptr) return py::none();
  return py::cast(std::string(buffer, strnlen(buffer, size)));
}

// A delegate made in Python, called by native code. If an override raises,
// native code gets no bytes and reads online, and a callback the override
// did not call is called in its place (see host_call.h).
class PyHttpDelegate : public HttpDelegate {
 public:
  using HttpDelegate::HttpDelegate;

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    return CallPython<uint64_t>(
        "HttpDelegate::OnRequestDataRequested",
        [&]() -> uint64_t {
          PYBIND11_OVERLOAD_PURE(uint64_t, HttpDelegate, OnRequestDataRequested,
                                 BufferText(buffer, size), size);
        },
        0);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    HandedCallback<uint64_t> written(std::move(callback));
    if (!TryCallPython("HttpDelegate::OnRequestDataRequestedAsync", [&]() {
          PYBIND11_OVERLOAD_PURE(void, HttpDelegate,
                                 OnRequestDataRequestedAsync,
                                 BufferText(buffer, size), size,
                                 CallableForPython(written.ForHost()));
        })) {
      written.CallInPlaceOfHost(0);
    }
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    CallPythonVoid("HttpDelegate::OnResponseCodeReceived", [&]() {
      PYBIND11_OVERLOAD_PURE(void, HttpDelegate, OnResponseCodeReceived,
                             http_code);
    });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    CallPythonVoid("HttpDelegate::OnResponseHeaderReceived", [&]() {
      PYBIND11_OVERLOAD_PURE(void, HttpDelegate, OnResponseHeaderReceived, key,
                             value);
    });
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    CallPythonVoid("HttpDelegate::OnResponseDataChunkReceived", [&]() {
      PYBIND11_OVERLOAD_PURE(void, HttpDelegate, OnResponseDataChunkReceived,
                             std::move(buffer));
    });
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    HandedCallback<> flushed(std::move(callback));
    if (!TryCallPython("HttpDelegate::FlushReceivedDataChunksAsync", [&]() {
          PYBIND11_OVERLOAD_PURE(void, HttpDelegate,
                                 FlushReceivedDataChunksAsync,
                                 CallableForPython(flushed.ForHost()));
        })) {
      flushed.CallInPlaceOfHost();
    }
  }
  void OnResponseComplete(Status transport_status) override {
    CallPythonVoid("HttpDelegate::OnResponseComplete", [&]() {
      PYBIND11_OVERLOAD_PURE(void, HttpDelegate, OnResponseComplete,
                             transport_status);
    });
  }
  bool IsOnline() override {
    return CallPython<bool>(
        "HttpDelegate::IsOnline",
        [&]() -> bool {
          PYBIND11_OVERLOAD_PURE(bool, HttpDelegate, IsOnline, );
        },
        true);
  }
};

// Brings a body buffer to the `written` bytes the delegate reports.
void Fit(std::string& buffer, uint64_t written) { buffer.resize(written); }

std::tuple<uint64_t, TextOrBytes> RequestData(HttpDelegate& self,
                                              uint64_t size) {
  std::string buffer(size, '\0');
  const uint64_t written = self.OnRequestDataRequested(&buffer[0], size);
  Fit(buffer, written);
  return std::make_tuple(written, TextOrBytes{std::move(buffer)});
}

void RequestDataAsync(HttpDelegate& self, uint64_t size,
                      std::function<void(uint64_t, TextOrBytes)> callback) {
  auto buffer = std::make_shared<std::string>(size, '\0');
  callback = GuardCallback("HttpDelegate.OnRequestDataRequestedAsync callback",
                           std::move(callback));
  self.OnRequestDataRequestedAsync(
      &(*buffer)[0], size, [buffer, callback](uint64_t written) {
        Fit(*buffer, written);
        callback(written, TextOrBytes{*buffer});
      });
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_http_delegate(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::ChunkedBuffer;
  using orvo::HttpDelegate;
  using orvo::python::GuardCallback;
  using orvo::python::PyHttpDelegate;
  module.doc() = "http_delegate.h bindings.";
  orvo::python::BindClass<HttpDelegate, PyHttpDelegate>(
      module, "HttpDelegate",
      "This is used for interacting with requests executed by the HttpClient.")
      .def(py::init<>(), "Constructor.")
      .def(py::init([](HttpDelegate& delegate) {
             return new PyHttpDelegate(delegate.should_cancel_request());
           }),
           py::arg("delegate"),
           "Python-only overloaded constructor to allow overriding "
           "should_cancel_request without having to mess with shared_ptr and "
           "atomic.")
      .def("OnRequestDataRequested", &orvo::python::RequestData,
           py::arg("size"),
           "Returns request data.  Note that original method modifies a char* "
           "buffer argument instead, so it was changed to work in Python.")
      .def("OnRequestDataRequestedAsync", &orvo::python::RequestDataAsync,
           py::arg("size"), py::arg("callback"),
           "Gets request data from async reader, calling callback with the "
           "read bytes and data when done.  Note that original method "
           "modifies a char* buffer argument instead, so it  was changed to "
           "work in Python by passing the data to the callback called when "
           "done.")
      .def("OnResponseCodeReceived", &HttpDelegate::OnResponseCodeReceived,
           py::arg("http_code"),
           "Called with the response code, when received.")
      .def("OnResponseHeaderReceived", &HttpDelegate::OnResponseHeaderReceived,
           py::arg("key"), py::arg("value"),
           "Called with a response header, every time one is received.")
      .def("OnResponseDataChunkReceived",
           [](HttpDelegate& self, ChunkedBuffer& buffer) {
             self.OnResponseDataChunkReceived(std::move(buffer));
           },
           py::arg("buffer"),
           "Called with a response data chunk, everytime one is received.  "
           "Note it will move the passed ChunkedBuffer instance, so it is not "
           "safe to use it afterwards.")
      .def("OnResponseDataChunkReceived",
           [](HttpDelegate& self, const std::string& buffer) {
             self.OnResponseDataChunkReceived(ChunkedBuffer(orvo::Buffer(
                 buffer.data(), static_cast<int64_t>(buffer.size()))));
           },
           py::arg("buffer"),
           "Python-only overloaded instance method (doesn't need an "
           "intermediate ChunkedBuffer instance).")
      .def("FlushReceivedDataChunksAsync",
           [](HttpDelegate& self, std::function<void()> callback) {
             self.FlushReceivedDataChunksAsync(GuardCallback(
                 "HttpDelegate.FlushReceivedDataChunksAsync callback",
                 std::move(callback)));
           },
           py::arg("callback"), "Called to flush the data chunks received.")
      .def("OnResponseComplete", &HttpDelegate::OnResponseComplete,
           py::arg("transport_status"), "Called when the response is complete.")
      .def("IsOnline", &HttpDelegate::IsOnline,
           "Returns True if online, False otherwise.")
      .def("ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
           "Returns True if the request was cancelled and execution should "
           "stop.");
}
