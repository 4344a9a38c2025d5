# Shared by the suites: a provider that keeps only log lines, a Python HTTP
# client that keeps what the module's native side hands it, a request
# started natively through it, a capture of what native code writes to
# standard error, the check of a missing override, a child interpreter for
# cases that may crash, and turns for two threads whose hooks block.
import os
import subprocess
import sys
import tempfile
import threading

from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.common.http_client import HttpClient, HttpMethod


class LogOnly(InstrumentationProvider):
  """Keeps the lines it receives."""

  def __init__(self):
    InstrumentationProvider.__init__(self)
    self.lines = []

  def Log(self, log_level, line):
    self.lines.append(line)


class Keeper(HttpClient):
  """Keeps the context and the native delegate of the last request."""

  def Execute(self, request_context, delegate):
    self.context = request_context
    self.delegate = delegate


def native_request(method=HttpMethod.GET, url='https://h/p', body='',
                   long_lived=False):
  """Starts a request from native code; returns the client that received it
  and the probe recording what its native delegate is told."""
  # Imported here: suites of the plain module, which has no test hooks, use
  # the rest of this file.
  from orvo import test_hooks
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


def assert_pure_virtual(test, function, call):
  """Checks that call() fails as a call of `function` ("Class::Method") that
  the Python subclass does not override."""
  with test.assertRaises(RuntimeError) as caught:
    call()
  test.assertEqual(str(caught.exception),
                   'Tried to call pure virtual function "%s"' % function)


def run_in_child(code, module_dir=None):
  """Runs `code` in a fresh interpreter that finds this build of orvo (or the
  one in `module_dir`) and these helpers; returns its standard output, its
  standard error and its exit code, so that a crash fails one case instead of
  ending the suite."""
  path = [module_dir or os.environ['PYTHONPATH'],
          os.path.dirname(os.path.abspath(__file__))]
  child = subprocess.Popen(
      [sys.executable, '-c', code],
      env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)),
      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
  out, err = child.communicate()
  return out, err, child.returncode


class Turns(object):
  """Two threads that run `target(me)` (me is 0 or 1) and block in turn,
  as hooks that wait on a slow file or a network probe: a thread leaves
  block() once the other has entered it since and is inside it, so that
  while both keep calling, one of them is inside at every moment. stop()
  lets every thread go and joins them."""

  def __init__(self, target):
    self.condition = threading.Condition()
    self.entries, self.inside = [0, 0], [False, False]
    self.running = True
    self.threads = [threading.Thread(target=target, args=(i,))
                    for i in range(2)]

  def start(self):
    """Returns once each thread has blocked once (or stop() was called)."""
    for thread in self.threads:
      thread.start()
    with self.condition:
      while self.running and min(self.entries) == 0:
        self.condition.wait()

  def stop(self):
    with self.condition:
      self.running = False
      self.condition.notify_all()
    for thread in self.threads:
      if thread is not threading.current_thread():
        thread.join()

  def me(self):
    """0 or 1 on one of the two threads, else None."""
    thread = threading.current_thread()
    return self.threads.index(thread) if thread in self.threads else None

  def block(self, me):
    other = 1 - me
    with self.condition:
      self.entries[me] += 1
      self.inside[me] = True
      self.condition.notify_all()
      seen = self.entries[other]
      while self.running and not (self.inside[other] and
                                  self.entries[other] > seen):
        self.condition.wait()
      self.inside[me] = False
