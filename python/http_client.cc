#include "python/binding.h"

#include <memory>

#include "client/common/http_client.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

class PyHttpClient : public HttpClient {
 public:
  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    // The override receives its own RequestContext and becomes the
    // delegate's only owner: the native delegate lives as long as its
    // Python object, and is tied to the object whose call made it.
    delegate = TieToInnermost(std::move(delegate));
    CallPythonVoid("HttpClient::Execute", [&]() {
      PYBIND11_OVERLOAD_PURE(void, HttpClient, Execute,
                             std::move(request_context), std::move(delegate));
    });
  }
};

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

  orvo::python::BindClass<HttpClient, orvo::python::PyHttpClient>(
      module, "HttpClient",
      "This abstract class implements a basic HTTP client that supports "
      "executing HTTP requests.  Clients should subclass this and implement "
      "Execute().")
      .def(py::init<>(), "Constructor.")
      // Python cannot give up its ownership of a delegate, so none is
      // passed on from this side.
      .def("Execute",
           [](HttpClient& self, RequestContext request_context,
              HttpDelegate* delegate) {
             self.Execute(std::move(request_context), nullptr);
           },
           py::arg("request_context"), py::arg("delegate"),
           "Executes the HTTP request defined by |request_context|, notifying "
           "different events to |delegate| (see HttpDelegate interface).");
}
