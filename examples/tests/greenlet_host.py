"""A host on greenlets, written the plain way a coroutine library's user
writes one: one thread, whose hub greenlet waits on sockets and timers,
runs each task on a greenlet of its own; HttpClient.Execute performs the
request on the greenlet that calls it, which waits on its socket through
the hub, and tells the delegate everything itself, its completion included,
from its own frame. So the module's next request, started from inside that
completion, enters Execute again beneath the first one's frame.
"""

import errno
import heapq
import logging
import os
import select
import threading
import time
import traceback
import urlparse

# Installed by dev.sh beside the module's suites.
import greenlet

import orvo_host
from orvo.client.base.chunked_buffer import ChunkedBuffer
from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import PushNotificationManager

LOG = logging.getLogger('orvo.greenlet_host')
LOG.addHandler(logging.NullHandler())

# How long close() lets the requests under way end once told to.
CLOSE_SECONDS = 5.0


class Hub(orvo_host.Dispatcher):
  """The reference host's dispatcher, but that its tasks run on greenlets
  of its thread, each on its own, in due order: a task that waits on a
  socket lets the others run. Every error that leaves a task is kept in
  `errors`."""

  def __init__(self):  # pylint: disable=super-init-not-called
    TaskExecutor.__init__(self)
    self.strays = []
    self.errors = []
    self._lock = threading.Lock()
    self._due = []
    self._seq = 0
    self._stopped = False
    # Descriptor to the wait on it, of the hub's thread only.
    self._waits = {}
    self._wake_read, self._wake_write = os.pipe()
    for end in (self._wake_read, self._wake_write):
      _non_blocking(end)
    self._hub = None
    self._thread = threading.Thread(target=self._run, name='orvo-hub')
    self._thread.daemon = True
    self._thread.start()

  def post(self, task, delay_seconds=0.0):
    with self._lock:
      if self._stopped:
        return
      self._seq += 1
      heapq.heappush(self._due, (time.time() + delay_seconds, self._seq,
                                 task))
    try:
      os.write(self._wake_write, 'x')
    except OSError as e:
      if e.errno != errno.EAGAIN:  # full: the hub wakes anyway
        raise

  def wait_readable(self, sock, seconds):
    """On a task's greenlet: returns once `sock` may have something to
    read, or after `seconds`; the hub runs the others meanwhile."""
    fd = sock.fileno()
    self._waits[fd] = (time.time() + seconds, greenlet.getcurrent())
    try:
      self._hub.switch()
    finally:
      self._waits.pop(fd, None)

  def idle(self):
    """Whether no greenlet waits on a socket."""
    return not self._waits

  def stop(self):
    """Stops the thread; tasks not yet run are dropped uncalled, and a
    greenlet still waiting stays where it is."""
    with self._lock:
      self._stopped = True
      self._due = []
    os.write(self._wake_write, 'x')
    if not self.on_dispatcher():
      self._thread.join(10)

  def _resume(self, fd):
    _, waiting = self._waits.pop(fd)
    waiting.switch()

  def _spawn(self, task):
    def run():
      try:
        task()
      except Exception:  # pylint: disable=broad-except
        self.errors.append(traceback.format_exc())
        LOG.error('task failed:\n%s', self.errors[-1])
    greenlet.greenlet(run, parent=self._hub).switch()

  def _run(self):
    self._hub = greenlet.getcurrent()
    while True:
      now = time.time()
      with self._lock:
        if self._stopped:
          return
        due = []
        while self._due and self._due[0][0] <= now:
          due.append(heapq.heappop(self._due)[2])
        next_task = self._due[0][0] if self._due else None
      for task in due:
        self._spawn(task)
      del due
      now = time.time()
      for fd in [fd for fd, (at, _) in self._waits.items() if at <= now]:
        self._resume(fd)
      ends = [at for at, _ in self._waits.values()]
      if next_task is not None:
        ends.append(next_task)
      poller = select.poll()
      poller.register(self._wake_read, select.POLLIN)
      for fd in self._waits:
        poller.register(fd, select.POLLIN)
      timeout = max(min(ends) - time.time(), 0) * 1000 if ends else None
      for fd, _ in poller.poll(timeout):
        if fd == self._wake_read:
          _drain(fd)
        elif fd in self._waits:
          self._resume(fd)


def _non_blocking(fd):
  import fcntl  # pylint: disable=g-import-not-at-top
  fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def _drain(fd):
  try:
    while os.read(fd, 4096):
      pass
  except OSError as e:
    if e.errno != errno.EAGAIN:
      raise


class _InlineRequest(orvo_host._Request):  # pylint: disable=protected-access
  """A request performed on the greenlet that made it: every delegate call
  is made at once, and each wait on the socket goes through the hub. Its
  `record` counts the looks at whether it is cancelled, and those that found
  it not."""

  def __init__(self, client, request_context, delegate, record):
    super(_InlineRequest, self).__init__(client, request_context, delegate)
    self.record = record

  def cancelled(self):
    cancelled = super(_InlineRequest, self).cancelled()
    self.record['looks'] += 1
    self.record['unset'] += not cancelled
    return cancelled

  def to_delegate(self, name, *args):
    getattr(self.delegate, name)(*args)

  def deliver(self, data):
    self.delegate.OnResponseDataChunkReceived(ChunkedBuffer(data))

  def wait_readable(self, sock, seconds):
    self.client.dispatcher.wait_readable(sock, seconds)


class InlineClient(orvo_host.Client):
  """The reference host's client, but that Execute performs the request
  where it is called and completes it from its own frame. Every error a
  delegate call raises into it is kept in `errors`; `performed` holds, per
  request performed, its path, whether it is a downstream request, when
  the host began it ('sent'), how many times it looked at its cancel flag
  ('looks') and found it unset ('unset'), and, once it is over, when ('end')
  and with what status."""

  def __init__(self, *args, **kwargs):
    orvo_host.Client.__init__(self, *args, **kwargs)
    self.errors = []
    self.performed = []
    # The path of each request whose Execute was called inside another's,
    # and how deep each greenlet inside Execute is in them: a greenlet's
    # entry goes when its outermost call returns, lest every task that ever
    # made a request stay.
    self.nested = []
    self._depth = {}

  def Execute(self, request_context, delegate):
    self.dispatcher.check_thread('Execute')
    if self.closed or delegate is None:
      return
    current = greenlet.getcurrent()
    if self._depth.get(current):
      self.nested.append(urlparse.urlsplit(request_context.url).path)
    self._depth[current] = self._depth.get(current, 0) + 1
    try:
      if delegate.IsOnline():
        record = {'path': urlparse.urlsplit(request_context.url).path,
                  'downstream': request_context.http_method.name == 'GET',
                  'sent': time.time(), 'looks': 0, 'unset': 0}
        self.performed.append(record)
        request = _InlineRequest(self, request_context, delegate, record)
        request.pull_body()
        with self._lock:
          self._active.add(request)
          self.requests += 1
        status = request.perform()
        record['end'] = time.time()
        record['status'] = status
      else:
        status = Status.UNAVAILABLE_WHILE_OFFLINE
      delegate.OnResponseComplete(status)
    except Exception:
      self.errors.append(traceback.format_exc())
      raise
    finally:
      if self._depth[current] > 1:
        self._depth[current] -= 1
      else:
        del self._depth[current]


class GreenletHost(orvo_host.Host):
  """The reference host's parts around a Hub and an InlineClient."""

  def __init__(self, options, provider):  # pylint: disable=super-init-not-called
    self.dispatcher = Hub()
    self.network = orvo_host.Network(self.dispatcher)
    self.metrics = orvo_host.Metrics()
    self.client = InlineClient(self.dispatcher, self.network)
    self.provider = provider
    Instrumentation.Initialize(self.provider)
    self.manager = self.call(lambda: PushNotificationManager(
        options, self.network, self.metrics, self.dispatcher, self.client))

  def close(self):
    """Ends the requests under way and lets them complete, then stops."""
    self.client.close()
    deadline = time.time() + CLOSE_SECONDS
    while not self.dispatcher.call(self.dispatcher.idle) and \
        time.time() < deadline:
      time.sleep(0.02)
    self.dispatcher.stop()
    self.network.forget_listeners()
    self.manager = None
