/*
 * Exposes the native HTTP delegate to Python in both directions. When native code calls a virtual,
 * PyHttpDelegate forwards it to the Python override through CallOverride or TryCallOverride, and
 * supplies a fallback when the override fails. When Python calls a method, small adapter functions
 * first reshape the native signatures that use raw char buffers, move-only chunks or async
 * callbacks. init_http_delegate defines every method on the bound class before it registers the
 * overridable names, which are the constants declared in PyHttpDelegate.
 */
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
  // strnlen stops at `size` even when no zero byte is present. For example, size 8 over
  // "ab\0\0\0\0\0\0" yields "ab", and eight non-zero bytes yield all eight.
  return py::cast(std::string(buffer, strnlen(buffer, size)));
}

// A delegate made in Python, called by native code. If an override raises,
// native code gets no bytes and reads online, and a callback the override
// did not call is called in its place; Python's own call gets the error
// alone (see host_call.h).
class PyHttpDelegate : public HttpDelegate {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kOnRequestDataRequested[] = "OnRequestDataRequested";
  static constexpr char kOnRequestDataRequestedAsync[] =
      "OnRequestDataRequestedAsync";
  static constexpr char kOnResponseCodeReceived[] = "OnResponseCodeReceived";
  static constexpr char kOnResponseHeaderReceived[] =
      "OnResponseHeaderReceived";
  static constexpr char kOnResponseDataChunkReceived[] =
      "OnResponseDataChunkReceived";
  static constexpr char kFlushReceivedDataChunksAsync[] =
      "FlushReceivedDataChunksAsync";
  static constexpr char kOnResponseComplete[] = "OnResponseComplete";
  static constexpr char kIsOnline[] = "IsOnline";

  using HttpDelegate::HttpDelegate;

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    // The trailing 0 is the byte count native code receives when the override fails.
    return CallOverride<uint64_t>(
        this, "HttpDelegate::OnRequestDataRequested",
        [&]() -> uint64_t {
          // The override sees the buffer's current contents only as a copied string, so the bytes
          // it reports come solely from its integer return value.
          ORVO_OVERRIDE_PURE(uint64_t, HttpDelegate, kOnRequestDataRequested,
                             BufferText(buffer, size), size);
        },
        0);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    // Wraps the native callback once, so that the function handed to Python and the failure branch
    // below both go through the same wrapper.
    HandedCallback<uint64_t> written(std::move(callback));
    if (!TryCallOverride(this, "HttpDelegate::OnRequestDataRequestedAsync",
                         [&]() {
          ORVO_OVERRIDE_PURE(void, HttpDelegate, kOnRequestDataRequestedAsync,
                             BufferText(buffer, size), size,
                             CallableForPython(written.ForHost()));
        })) {
      // Reached only when the override failed. It reports 0 bytes written, the same count the
      // synchronous path falls back to.
      written.CallInPlaceOfHost(0);
    }
  }
  // The notification methods below need no fallback value: a failing override only makes
  // TryCallOverride return false, which they ignore.
  void OnResponseCodeReceived(int32_t http_code) override {
    TryCallOverride(this, "HttpDelegate::OnResponseCodeReceived", [&]() {
      ORVO_OVERRIDE_PURE(void, HttpDelegate, kOnResponseCodeReceived,
                         http_code);
    });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    TryCallOverride(this, "HttpDelegate::OnResponseHeaderReceived", [&]() {
      ORVO_OVERRIDE_PURE(void, HttpDelegate, kOnResponseHeaderReceived, key,
                         value);
    });
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    TryCallOverride(this, "HttpDelegate::OnResponseDataChunkReceived", [&]() {
      ORVO_OVERRIDE_PURE(void, HttpDelegate, kOnResponseDataChunkReceived,
                         std::move(buffer));
    });
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    // Same arrangement as the async request read: if the override fails, the failure branch below
    // can still complete the flush for native code.
    HandedCallback<> flushed(std::move(callback));
    if (!TryCallOverride(this, "HttpDelegate::FlushReceivedDataChunksAsync",
                         [&]() {
          ORVO_OVERRIDE_PURE(void, HttpDelegate, kFlushReceivedDataChunksAsync,
                             CallableForPython(flushed.ForHost()));
        })) {
      flushed.CallInPlaceOfHost();
    }
  }
  void OnResponseComplete(Status transport_status) override {
    TryCallOverride(this, "HttpDelegate::OnResponseComplete", [&]() {
      ORVO_OVERRIDE_PURE(void, HttpDelegate, kOnResponseComplete,
                         transport_status);
    });
  }
  bool IsOnline() override {
    // The fallback true means a failing IsOnline override is read as online.
    return CallOverride<bool>(
        this, "HttpDelegate::IsOnline",
        [&]() -> bool {
          // The empty trailing argument passes the override no arguments.
          ORVO_OVERRIDE_PURE(bool, HttpDelegate, kIsOnline, );
        },
        true);
  }
};

// Brings a body buffer to the `written` bytes the delegate reports.
void Fit(std::string& buffer, uint64_t written) { buffer.resize(written); }

// Python-facing form of the synchronous read. It allocates `size` zero bytes for the delegate to
// fill, then trims the buffer to the reported count. For example, size 10 with a delegate that
// writes 4 returns (4, the first 4 bytes).
std::tuple<uint64_t, TextOrBytes> RequestData(HttpDelegate& self,
                                              uint64_t size) {
  // A zero size gives an empty string, whose &buffer[0] is still a valid pointer to its
  // terminator.
  std::string buffer(size, '\0');
  const uint64_t written = self.OnRequestDataRequested(&buffer[0], size);
  Fit(buffer, written);
  return std::make_tuple(written, TextOrBytes{std::move(buffer)});
}

void RequestDataAsync(HttpDelegate& self, uint64_t size,
                      std::function<void(uint64_t, TextOrBytes)> callback) {
  // Held in a shared_ptr because the delegate may finish after this function returns. The copy
  // captured by the completion lambda keeps the buffer alive until the callback runs.
  auto buffer = std::make_shared<std::string>(size, '\0');
  // The callback is wrapped before the lambda captures it, so the native completion always calls
  // the wrapped form.
  callback = GuardCallback("HttpDelegate.OnRequestDataRequestedAsync callback",
                           std::move(callback));
  self.OnRequestDataRequestedAsync(
      &(*buffer)[0], size, [buffer, callback](uint64_t written) {
        // The buffer is trimmed only when completion arrives, because `written` is unknown until
        // then.
        Fit(*buffer, written);
        callback(written, TextOrBytes{*buffer});
      });
}

// Moves out of the Python-held ChunkedBuffer, so that object must not be used afterwards.
void ChunkFromPython(HttpDelegate& self, ChunkedBuffer& buffer) {
  self.OnResponseDataChunkReceived(std::move(buffer));
}

void TextChunkFromPython(HttpDelegate& self, const std::string& buffer) {
  // The explicit size passes the string's full length, including any embedded zero bytes.
  self.OnResponseDataChunkReceived(ChunkedBuffer(
      Buffer(buffer.data(), static_cast<int64_t>(buffer.size()))));
}

void FlushFromPython(HttpDelegate& self, std::function<void()> callback) {
  // Python's callback is wrapped before the delegate receives it, matching the async read above.
  self.FlushReceivedDataChunksAsync(GuardCallback(
      "HttpDelegate.FlushReceivedDataChunksAsync callback",
      std::move(callback)));
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_http_delegate(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::HttpDelegate;
  using orvo::python::ByPython;
  using orvo::python::PyHttpDelegate;
  module.doc() = "http_delegate.h bindings.";
  // PyHttpDelegate is the trampoline type, so a Python subclass's overrides are what native
  // callers reach.
  auto delegate = orvo::python::BindClass<HttpDelegate, PyHttpDelegate>(
      module, "HttpDelegate",
      "This is used for interacting with requests executed by the HttpClient.");
  delegate.def(py::init<>(), "Constructor.")
      .def(py::init([](HttpDelegate& delegate) {
             // The new Python delegate is built from the existing delegate's should_cancel_request
             // handle rather than a fresh one.
             return new PyHttpDelegate(delegate.should_cancel_request());
           }),
           py::arg("delegate"),
           "Python-only overloaded constructor to allow overriding "
           "should_cancel_request without having to mess with shared_ptr and "
           "atomic.")
      .def("OnRequestDataRequested", ByPython(&orvo::python::RequestData),
           py::arg("size"),
           "Returns request data.  Note that original method modifies a char* "
           "buffer argument instead, so it was changed to work in Python.")
      .def("OnRequestDataRequestedAsync",
           ByPython(&orvo::python::RequestDataAsync),
           py::arg("size"), py::arg("callback"),
           "Gets request data from async reader, calling callback with the "
           "read bytes and data when done.  Note that original method "
           "modifies a char* buffer argument instead, so it  was changed to "
           "work in Python by passing the data to the callback called when "
           "done.")
      .def("OnResponseCodeReceived",
           ByPython<HttpDelegate>(&HttpDelegate::OnResponseCodeReceived),
           py::arg("http_code"),
           "Called with the response code, when received.")
      .def("OnResponseHeaderReceived",
           ByPython<HttpDelegate>(&HttpDelegate::OnResponseHeaderReceived),
           py::arg("key"), py::arg("value"),
           "Called with a response header, every time one is received.")
      .def("OnResponseDataChunkReceived",
           ByPython(&orvo::python::ChunkFromPython), py::arg("buffer"),
           "Called with a response data chunk, everytime one is received.  "
           "Note it will move the passed ChunkedBuffer instance, so it is not "
           "safe to use it afterwards.")
      .def("OnResponseDataChunkReceived",
           ByPython(&orvo::python::TextChunkFromPython), py::arg("buffer"),
           "Python-only overloaded instance method (doesn't need an "
           "intermediate ChunkedBuffer instance).")
      .def("FlushReceivedDataChunksAsync",
           ByPython(&orvo::python::FlushFromPython), py::arg("callback"),
           "Called to flush the data chunks received.")
      .def("OnResponseComplete",
           ByPython<HttpDelegate>(&HttpDelegate::OnResponseComplete),
           py::arg("transport_status"), "Called when the response is complete.")
      .def("IsOnline", ByPython<HttpDelegate>(&HttpDelegate::IsOnline),
           "Returns True if online, False otherwise.")
      .def("ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
           "Returns True if the request was cancelled and execution should "
           "stop.");
  // Runs after all the defs. Every name here must equal a PyHttpDelegate constant and the Python
  // method name, or the override lookup will not match.
  orvo::python::RegisterOverridable(
      delegate, {PyHttpDelegate::kOnRequestDataRequested,
                 PyHttpDelegate::kOnRequestDataRequestedAsync,
                 PyHttpDelegate::kOnResponseCodeReceived,
                 PyHttpDelegate::kOnResponseHeaderReceived,
                 PyHttpDelegate::kOnResponseDataChunkReceived,
                 PyHttpDelegate::kFlushReceivedDataChunksAsync,
                 PyHttpDelegate::kOnResponseComplete,
                 PyHttpDelegate::kIsOnline});
}
