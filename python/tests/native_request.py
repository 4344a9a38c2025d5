# Shared by the suites: a Python HTTP client that keeps what the module's
# native side hands it, and a request started natively through it.
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo import test_hooks


class Keeper(HttpClient):
  """Keeps the context and the native delegate of the last request."""

  def Execute(self, request_context, delegate):
    self.context = request_context
    self.delegate = delegate


def native_request(method=HttpMethod.GET, url='https://h/p', body='',
                   long_lived=False):
  """Starts a request from native code; returns the client that received it
  and the probe recording what its native delegate is told."""
  client = Keeper()
  probe = test_hooks.ExecuteRequest(client, method, url, body, long_lived)
  return client, probe
