"""A reference host for the `orvo` module, in Python 2.7 with the standard
library only.

It implements the interfaces the module calls (task executor, HTTP client,
network delegate, instrumentation provider, metrics delegate) the way an
application would, and wires a PushNotificationManager to them.

Threads. One dispatcher thread runs every executor task and every call into
an HTTP delegate, one at a time; the manager's own methods are called there
too (`Host.call`). The module holds no lock of its own and relies on exactly
this. Each HTTP request does its socket work on a worker thread of its own,
which hands what it reads to the dispatcher; the only thing a worker asks a
delegate directly is ShouldCancelRequest(), an atomic flag meant to be read
from any thread.

Shutting down (`Host.close`): the HTTP client stops its workers and drops
delegate calls not yet run, the dispatcher stops and drops its queue, and only
then is the manager released: the manager's continuations hold plain pointers
to it, so nothing may reach it after it is gone.
"""

import cStringIO
import errno
import heapq
import logging
import re
import select
import socket
import ssl
import sys
import threading
import time
import traceback
import urlparse
import httplib

from orvo.client.base.chunked_buffer import ChunkedBuffer
from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient
from orvo.client.common.http_client import HttpMethod
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import PushNotificationManager
from orvo.invalidations.zorn import NetworkDelegate

LOG = logging.getLogger('orvo.host')
LOG.addHandler(logging.NullHandler())

# How often a worker looks at the cancel flag while its socket is quiet.
POLL_SECONDS = 0.05
# Connecting to a service, or sending it a request, is given up after this
# long.
CONNECT_SECONDS = 30.0
# A short request (every request but the long-lived downstream) is given up
# when its reply is not complete this long after it was sent.
SHORT_REQUEST_SECONDS = 30.0
# Response bodies are read in pieces of at most this size.
READ_SIZE = 65536
# A reply's status line and headers together may not be longer than this.
HEAD_LIMIT = 65536


class Dispatcher(TaskExecutor):
  """A TaskExecutor with one thread that runs tasks in due order.

  ScheduleWork honours the delay. `post` and `call` let the host run its
  own work on the same thread, so that nothing reaches the module from two
  threads at once.
  """

  def __init__(self, name='orvo-dispatcher'):
    TaskExecutor.__init__(self)
    self._cond = threading.Condition()
    self._heap = []
    self._seq = 0
    self._stopped = False
    # Calls from the module that arrived on another thread (there should be
    # none): the host's own bookkeeping of its threading rule.
    self.strays = []
    self._thread = threading.Thread(target=self._run, name=name)
    self._thread.daemon = True
    self._thread.start()

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    self.check_thread('ScheduleWork')
    if schedule_work_closure is not None:
      self.post(schedule_work_closure, delay_ms / 1000.0)

  def post(self, task, delay_seconds=0.0):
    with self._cond:
      if self._stopped:
        return
      self._seq += 1
      heapq.heappush(self._heap, (time.time() + delay_seconds, self._seq,
                                  task))
      self._cond.notify()

  def on_dispatcher(self):
    return threading.current_thread() is self._thread

  def check_thread(self, where):
    if not self.on_dispatcher():
      self.strays.append((where, threading.current_thread().name))
      LOG.error('%s called on %s, not on the dispatcher', where,
                threading.current_thread().name)

  def call(self, function, timeout=30.0):
    """Runs `function` on the dispatcher and returns its result (or raises
    its exception)."""
    if self.on_dispatcher():
      return function()
    done = threading.Event()
    outcome = {}

    def task():
      try:
        outcome['value'] = function()
      except BaseException:  # pylint: disable=broad-except
        outcome['error'] = sys.exc_info()
      done.set()

    self.post(task)
    if not done.wait(timeout):
      raise RuntimeError('dispatcher did not run the call in time')
    if 'error' in outcome:
      raise outcome['error'][0], outcome['error'][1], outcome['error'][2]
    return outcome.get('value')

  def stop(self):
    """Stops the thread; tasks not yet run are dropped uncalled."""
    with self._cond:
      self._stopped = True
      self._heap = []
      self._cond.notify()
    if not self.on_dispatcher():
      self._thread.join(10)

  def _run(self):
    while True:
      with self._cond:
        while not self._stopped:
          if self._heap:
            wait = self._heap[0][0] - time.time()
            if wait <= 0:
              break
            self._cond.wait(wait)
          else:
            self._cond.wait()
        if self._stopped:
          return
        _, _, task = heapq.heappop(self._heap)
      try:
        task()
      except Exception:  # pylint: disable=broad-except
        LOG.error('task failed:\n%s', traceback.format_exc())
      del task


class ChunkedDecoder(object):
  """Incremental decoder of a chunked HTTP body: feed it bytes as they
  arrive, get the data bytes back as soon as they are known."""

  def __init__(self):
    self._pending = ''
    self._left = 0        # data bytes still due in the current chunk
    self._state = 'size'  # size, data, data-end, trailer, done

  @property
  def done(self):
    return self._state == 'done'

  def feed(self, data):
    self._pending += data
    out = []
    while True:
      if self._state == 'data':
        if not self._pending:
          break
        piece = self._pending[:self._left]
        self._pending = self._pending[len(piece):]
        self._left -= len(piece)
        out.append(piece)
        if self._left == 0:
          self._state = 'data-end'
        continue
      line_end = self._pending.find('\r\n')
      if line_end < 0:
        if len(self._pending) > 4096:
          raise ValueError('chunk framing line too long')
        break
      line = self._pending[:line_end]
      self._pending = self._pending[line_end + 2:]
      if self._state == 'size':
        size = int(line.split(';', 1)[0].strip(), 16)
        if size < 0:
          raise ValueError('negative chunk size')
        if size == 0:
          self._state = 'trailer'
        else:
          self._left = size
          self._state = 'data'
      elif self._state == 'data-end':
        if line:
          raise ValueError('chunk not followed by CRLF')
        self._state = 'size'
      elif self._state == 'trailer':
        if not line:
          self._state = 'done'
          break
      else:
        break
    return ''.join(out)


class _Request(object):
  """One request in flight: its socket work happens on a worker thread."""

  def __init__(self, client, request_context, delegate):
    self.client = client
    self.delegate = delegate
    self.method = str(request_context.http_method.name)
    self.url = request_context.url.encode('utf-8')
    self.headers = [(k.encode('utf-8'), v.encode('utf-8'))
                    for k, v in request_context.headers]
    self.has_body = request_context.has_body_data_sender
    self.body_size = request_context.request_body_size
    # The module sets an idle limit where it wants one; -1 is none, which
    # the stream channel's long-lived request relies on. Every request can
    # still be ended through its cancel flag.
    idle = request_context.max_idle_seconds
    self.idle_seconds = idle if idle > 0 else None
    # The long-lived downstream requests are the module's only GETs. Every
    # other reply is short, and the module ends one only once it passes what
    # it keeps of it: a refusal held open below that, or trickled, would
    # hold a registration or an acknowledgement for as long as the peer
    # likes, so the host ends it.
    self.reply_seconds = (None if self.method == 'GET' else
                          client.short_request_seconds)
    self.deadline = None
    self.body = ''
    self.connection = None

  def pull_body(self):
    """On the dispatcher: the module writes the whole body at once."""
    if not self.has_body:
      return
    size = max(self.body_size, 0)
    written, data = self.delegate.OnRequestDataRequested(size)
    if isinstance(data, unicode):
      data = data.encode('utf-8')
    self.body = data[:written]

  def cancelled(self):
    return self.client.closed or self.delegate.ShouldCancelRequest()

  def to_delegate(self, name, *args):
    """Hands one delegate call to the dispatcher."""
    delegate = self.delegate
    client = self.client

    def call():
      if not client.closed:
        getattr(delegate, name)(*args)

    self.client.dispatcher.post(call)

  def deliver(self, data):
    delegate = self.delegate
    client = self.client

    def call():
      if not client.closed:
        delegate.OnResponseDataChunkReceived(ChunkedBuffer(data))

    self.client.dispatcher.post(call)

  def run(self):
    status = self.perform()
    # Only the dispatcher keeps a reference from here on, so the native
    # delegate is destroyed there, after its last call.
    holder = [self.delegate]
    self.delegate = None
    client = self.client

    def complete():
      delegate = holder.pop()
      if not client.closed:
        delegate.OnResponseComplete(status)

    client.dispatcher.post(complete)

  def perform(self):
    """Performs the request on the calling thread; returns the status it
    completes with."""
    try:
      return self._perform()
    except (socket.error, httplib.HTTPException, ValueError) as e:
      LOG.info('%s %s failed: %r', self.method, _without_query(self.url), e)
      return Status.CANCELLED if self.cancelled() else \
          Status.TEMPORARILY_UNAVAILABLE
    except Exception:  # pylint: disable=broad-except
      # The host's own fault (a wait that failed among them) is said as one,
      # not retried as the network's; and whatever goes wrong, the request
      # must complete, or the module would wait for it for ever.
      LOG.exception('%s %s failed', self.method, _without_query(self.url))
      return Status.GENERIC_ERROR
    finally:
      if self.connection is not None:
        self.connection.close()
      self.client.forget(self)

  def wait_readable(self, sock, seconds):
    _wait_readable(sock, seconds)

  def _read(self, sock, size):
    """Up to `size` bytes of the reply once there are any, '' at its end,
    None once the request is cancelled. `sock` is non-blocking, so the
    cancel flag, the whole-reply deadline and the idle limit are looked at
    every POLL_SECONDS whatever arrives."""
    quiet_since = time.time()
    while True:
      if self.cancelled():
        return None
      now = time.time()
      if self.deadline is not None and now > self.deadline:
        raise socket.timeout('reply not complete within %s seconds' %
                             self.reply_seconds)
      if (self.idle_seconds is not None and
          now - quiet_since > self.idle_seconds):
        raise socket.timeout('no data for %s seconds' % self.idle_seconds)
      # Over TLS, the wait sees neither what TLS already decrypted (so the
      # read comes first) nor whether what arrived carries data at all:
      # session tickets and key updates wake it and leave nothing to read.
      try:
        return sock.recv(size)
      except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
      except socket.error as e:
        if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
          raise
      self.wait_readable(sock, POLL_SECONDS)

  def _read_head(self, sock):
    """The reply's status line and headers, parsed, and the bytes that came
    after them; None once the request is cancelled."""
    head = ''
    start = 0     # of the head being read, past interim ones
    searched = 0  # no blank line begins before this
    while True:
      # Another protocol's greeting, or a page with no status line, may be
      # followed by silence: decided at the first byte that rules a status
      # line out, not at a blank line that may never come.
      begun = head[start:start + len(_STATUS_LINE_START)]
      if not _STATUS_LINE_START.startswith(begun):
        raise httplib.BadStatusLine('not an HTTP reply: %r' %
                                    head[start:start + 40])
      blank = _BLANK_LINE.search(head, max(start, searched))
      if (blank.end() if blank else len(head)) > HEAD_LIMIT:
        raise httplib.HTTPException('reply head longer than %d bytes' %
                                    HEAD_LIMIT)
      if blank is not None:
        if not _INTERIM.match(head, start):
          break
        start = searched = blank.end()
        continue
      searched = max(len(head) - 3, 0)
      data = self._read(sock, READ_SIZE)
      if data is None:
        return None, ''
      if not data:
        raise httplib.BadStatusLine('connection closed before the reply')
      head += data
    response = httplib.HTTPResponse(_Head(head[start:blank.end()]),
                                    strict=True, method=self.method)
    response.begin()
    return response, head[blank.end():]

  def _perform(self):
    parts = urlparse.urlsplit(self.url)
    if parts.scheme == 'https':
      self.connection = httplib.HTTPSConnection(
          parts.hostname, parts.port, timeout=CONNECT_SECONDS,
          context=self.client.tls_context())
    elif parts.scheme == 'http':
      self.connection = httplib.HTTPConnection(parts.hostname, parts.port,
                                               timeout=CONNECT_SECONDS)
    else:
      raise ValueError('unsupported scheme %r' % parts.scheme)
    path = parts.path or '/'
    if parts.query:
      path += '?' + parts.query
    self.connection.putrequest(self.method, path, skip_accept_encoding=True)
    for key, value in self.headers:
      self.connection.putheader(key, value)
    if self.has_body:
      self.connection.putheader('Content-Length', str(len(self.body)))
    self.connection.endheaders(self.body if self.has_body else None)
    if self.reply_seconds is not None:
      self.deadline = time.time() + self.reply_seconds
    # httplib would read the status line and headers blocking, blind to the
    # cancel flag (over TLS, records that carry no data wake select).
    sock = self.connection.sock
    sock.settimeout(0.0)
    response, data = self._read_head(sock)
    if response is None:
      return Status.CANCELLED
    self.to_delegate('OnResponseCodeReceived', response.status)
    for key, value in _header_pairs(response.msg):
      self.to_delegate('OnResponseHeaderReceived', key, value)
    if self.method == 'HEAD' or response.status in (204, 304) or \
        100 <= response.status < 200:
      return Status.SUCCESS
    encoding = (response.getheader('transfer-encoding') or '').lower()
    decoder = ChunkedDecoder() if 'chunked' in encoding else None
    length = response.getheader('content-length')
    left = int(length) if decoder is None and length is not None else None
    if left is not None and left < 0:
      raise ValueError('negative Content-Length %d' % left)
    while True:
      if decoder is not None:
        data = decoder.feed(data)
      elif left is not None:
        data = data[:left]
        left -= len(data)
      if data:
        self.deliver(data)
      if decoder is not None and decoder.done or left == 0:
        return Status.SUCCESS
      data = self._read(sock, READ_SIZE if left is None else
                        min(READ_SIZE, left))
      if data is None:
        return Status.CANCELLED
      if not data:
        if decoder is None and left is None:
          return Status.SUCCESS  # the body ends with the connection
        raise httplib.IncompleteRead('connection closed mid-body')


# The end of a reply's head, and the start of an interim one (100 Continue,
# 102 Processing, 103 Early Hints, ...): every 1xx but 101, after which the
# connection is no longer HTTP's.
_BLANK_LINE = re.compile(r'\r?\n\r?\n')
_INTERIM = re.compile(r'HTTP/\S+[ \t]+1(?!01)\d\d\s')
_STATUS_LINE_START = 'HTTP/'


class WaitFailed(Exception):
  """The host could not wait on a socket: its own fault, not the peer's
  nor the network's."""


def _wait_readable(sock, seconds):
  """Returns once `sock` may have something to read, or after `seconds`.

  poll, not select: select() refuses a descriptor numbered 1024 or higher,
  which every socket of a process holding many files open is. Looked up at
  each call, so that under gevent's patching it is gevent's, which waits
  for this greenlet alone; where patching left no poll, select is what
  there is. A signal that cuts the wait short is only an early return."""
  try:
    if hasattr(select, 'poll'):
      poller = select.poll()
      poller.register(sock.fileno(), select.POLLIN)
      poller.poll(seconds * 1000.0)
    else:
      select.select([sock], [], [], seconds)
  except Exception as e:  # pylint: disable=broad-except
    if isinstance(e, select.error) and e.args and e.args[0] == errno.EINTR:
      return
    raise WaitFailed('waiting on the socket failed: %r' % (e,)), None, \
        sys.exc_info()[2]


class _Head(object):
  """A reply's head read off the socket, for httplib to parse."""

  def __init__(self, data):
    self._data = data

  def makefile(self, *unused):
    return cStringIO.StringIO(self._data)


def _header_pairs(message):
  """The response headers in the order received, continuation lines
  folded."""
  pairs = []
  for line in message.headers:
    if line[:1] in ' \t' and pairs:
      pairs[-1] = (pairs[-1][0], pairs[-1][1] + ' ' + line.strip())
      continue
    key, _, value = line.partition(':')
    pairs.append((key.strip(), value.strip()))
  return pairs


def _without_query(url):
  return url.split('?', 1)[0]


class Client(HttpClient):
  """An HttpClient over httplib: one worker thread per request, every
  delegate call on the dispatcher.

  A request that fails in transport, a short one that times out included,
  completes TEMPORARILY_UNAVAILABLE, which the module retries after its
  backoff; CANCELLED only when the module asked for the end, as it would
  take CANCELLED from the host as final; GENERIC_ERROR, logged with its
  trace, when the host itself failed (a wait on a socket among them).

  HTTPS services must present a certificate for their host name that the
  system's authorities, or those in `ca_file` instead, vouch for.
  """

  def __init__(self, dispatcher, network,
               short_request_seconds=SHORT_REQUEST_SECONDS, ca_file=None):
    HttpClient.__init__(self)
    self.dispatcher = dispatcher
    self.network = network
    self.short_request_seconds = short_request_seconds
    self.closed = False
    self._lock = threading.Lock()
    self._active = set()
    self.requests = 0
    self._ca_file = ca_file
    self._tls = None

  def tls_context(self):
    """What HTTPS requests verify their peer with; made at the first, as
    reading the system's authorities takes a while."""
    with self._lock:
      if self._tls is None:
        self._tls = ssl.create_default_context(cafile=self._ca_file)
      return self._tls

  def Execute(self, request_context, delegate):
    self.dispatcher.check_thread('Execute')
    request = _Request(self, request_context, delegate)
    if self.closed:
      return
    # The host's own view of the network: nothing leaves while offline, and
    # the module waits for the next online report before it tries again.
    if not delegate.IsOnline():
      request.to_delegate('OnResponseComplete',
                          Status.UNAVAILABLE_WHILE_OFFLINE)
      return
    request.pull_body()
    with self._lock:
      self._active.add(request)
      self.requests += 1
    try:
      self.start_worker(request)
    except BaseException:
      # No thread left, say: the request never runs. The module ends it as
      # a failed request when Execute raises.
      self.forget(request)
      raise

  def start_worker(self, request):
    worker = threading.Thread(target=request.run, name='orvo-http')
    worker.daemon = True
    worker.start()

  def forget(self, request):
    with self._lock:
      self._active.discard(request)

  def close(self):
    """Stops every request; delegate calls not yet run are dropped."""
    self.closed = True
    with self._lock:
      active = list(self._active)
    for request in active:
      connection = request.connection
      sock = connection and connection.sock
      if sock is not None:
        try:
          sock.shutdown(socket.SHUT_RDWR)
        except socket.error:
          pass


class Network(NetworkDelegate):
  """A NetworkDelegate with an online switch."""

  def __init__(self, dispatcher, online=True):
    NetworkDelegate.__init__(self)
    self._dispatcher = dispatcher
    self._online = online
    self._listeners = []
    self.http_errors = []

  def IsOnline(self):
    self._dispatcher.check_thread('IsOnline')
    return self._online

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    self._dispatcher.check_thread('RecordVentorHttpError')
    self.http_errors.append((int(zorn_implementation_type), http_code))

  def ListenForNetworkStatusChange(self, callback):
    self._listeners.append(callback)
    callback(self._online)

  def set_online(self, online):
    """Reports a change; the listeners run on the dispatcher."""
    def report():
      self._online = online
      for listener in list(self._listeners):
        listener(online)
    self._dispatcher.post(report)

  def forget_listeners(self):
    self._listeners = []


# LogLevel numbers to logging levels.
_LEVELS = {0: logging.DEBUG, 1: logging.INFO, 2: logging.ERROR}


class LogProvider(InstrumentationProvider):
  """Forwards the module's log lines to `logging`; traces go to debug."""

  def __init__(self, logger_name='orvo'):
    InstrumentationProvider.__init__(self)
    self._logger = logging.getLogger(logger_name)

  def Log(self, log_level, line):
    if line is None:
      return
    self._logger.log(_LEVELS.get(int(log_level), logging.INFO),
                     line.rstrip('\n'))

  def RecordTraceEvent(self, event):
    self._logger.debug('trace event %r', event)

  def BeginFieldEvent(self, event, id):  # pylint: disable=redefined-builtin
    self._logger.debug('field event %d begins (%d)', int(event), id)

  def EndFieldEvent(self, event, cancelled, id):  # pylint: disable=redefined-builtin
    self._logger.debug('field event %d ends (%d)%s', int(event), id,
                       ' cancelled' if cancelled else '')


class Metrics(MetricsDelegate):
  """Counts the module's failed assertions."""

  def __init__(self):
    MetricsDelegate.__init__(self)
    self.assertions = []

  def RecordAssertion(self, location):
    self.assertions.append(location.ToString())
    LOG.warning('assertion failed at %s', location.ToString())


class Host(object):
  """Everything a push-enabled application sets up around the module.

  The manager is created on the dispatcher and every method of it is
  called there; callbacks arrive there too.
  """

  def __init__(self, options, online=True, provider=None,
               short_request_seconds=SHORT_REQUEST_SECONDS, ca_file=None):
    self.dispatcher = Dispatcher()
    self.network = Network(self.dispatcher, online)
    self.metrics = Metrics()
    self.client = Client(self.dispatcher, self.network, short_request_seconds,
                         ca_file)
    self.provider = provider or LogProvider()
    Instrumentation.Initialize(self.provider)
    self.manager = self.call(lambda: PushNotificationManager(
        options, self.network, self.metrics, self.dispatcher, self.client))

  def call(self, function):
    return self.dispatcher.call(function)

  def close(self):
    self.client.close()
    self.dispatcher.stop()
    self.network.forget_listeners()
    self.manager = None


def default_options(base_uri, channel, **overrides):
  """Options with every service at `base_uri` and short backoffs."""
  from orvo.invalidations.push_notification_manager import \
      PushNotificationManagerOptions  # pylint: disable=g-import-not-at-top
  options = PushNotificationManagerOptions()
  options.zorn_implementation_type = channel
  options.zorn_web_api_key = u'loopback-api-key'
  options.app_identifier = u'org.example.orvo'
  for field in ('vexil_stream_base_uri', 'vexil_connection_base_uri',
                'device_checkin_base_uri', 'device_registration_base_uri',
                'salvik_base_uri'):
    setattr(options, field, base_uri)
  options.exponential_backoff_start_ms = 50
  options.exponential_backoff_limit_ms = 400
  options.exponential_backoff_multiplier = 2
  for field, value in overrides.items():
    setattr(options, field, value)
  return options


__all__ = ['Dispatcher', 'Client', 'Network', 'LogProvider', 'Metrics',
           'Host', 'default_options', 'ChunkedDecoder', 'HttpMethod',
           'SHORT_REQUEST_SECONDS']
