# Shared by the suites: a Python HTTP client that keeps what the module's
# native side hands it, a request started natively through it, and a capture
# of what native code writes to standard error.
import os
import tempfile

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


class StandardError(object):
  """Collects what native code writes to file descriptor 2."""

  def __enter__(self):
    self.file = tempfile.TemporaryFile()
    self.saved = os.dup(2)
    os.dup2(self.file.fileno(), 2)
    return self

  def __exit__(self, *unused):
    os.dup2(self.saved, 2)
    os.close(self.saved)
    self.file.seek(0)
    self.text = self.file.read()
