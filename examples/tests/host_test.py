"""The reference host's own parts that need no messaging service: the
chunked-body decoder, the dispatcher, and the HTTP client against a plain
loopback server, over HTTP and HTTPS.

Run with the test build of the module (its `orvo.test_hooks` drives the
client with a native delegate) and examples/host on PYTHONPATH.
"""

import BaseHTTPServer
import ctypes
import ctypes.util
import errno
import logging
import select
import shutil
import socket
import SocketServer
import ssl
import tempfile
import threading
import time
import unittest

from loopback import hold_descriptors
from loopback import make_certificate
from loopback import TLS_HOSTNAME
from orvo import test_hooks
from orvo.client.common.http_client import HttpMethod
from orvo.client.proto.status_proto import Status
import orvo_host
from orvo_host import ChunkedDecoder
from orvo_host import Client
from orvo_host import Dispatcher

WAIT = 10.0

BODY = ('4\r\nWiki\r\n5;name=value\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n'
        '0\r\nTrailer: x\r\n\r\n')
TEXT = 'Wikipedia in\r\n\r\nchunks.'


class ChunkedDecoderTest(unittest.TestCase):

  def test_every_split_and_one_byte_at_a_time(self):
    for split in range(len(BODY) + 1):
      decoder = ChunkedDecoder()
      out = decoder.feed(BODY[:split]) + decoder.feed(BODY[split:])
      self.assertEqual(out, TEXT, split)
      self.assertTrue(decoder.done)
    decoder = ChunkedDecoder()
    self.assertEqual(''.join(decoder.feed(c) for c in BODY), TEXT)
    self.assertTrue(decoder.done)

  def test_data_is_handed_out_before_its_chunk_is_complete(self):
    decoder = ChunkedDecoder()
    self.assertEqual(decoder.feed('a\r\n01234'), '01234')
    self.assertFalse(decoder.done)
    self.assertEqual(decoder.feed('56789\r\n'), '56789')
    self.assertFalse(decoder.done)

  def test_malformed_framing_raises(self):
    for bad in ('zz\r\n', '-1\r\n', '2\r\nabX\r\n', '9' * 5000):
      decoder = ChunkedDecoder()
      with self.assertRaises(ValueError):
        decoder.feed(bad)


class DispatcherTest(unittest.TestCase):

  def setUp(self):
    self.dispatcher = Dispatcher()

  def tearDown(self):
    self.dispatcher.stop()

  def test_tasks_run_in_due_order_on_one_thread(self):
    ran = []
    done = threading.Event()
    for delay, name in [(0.15, 'late'), (0.0, 'now'), (0.05, 'soon')]:
      self.dispatcher.post(
          lambda name=name: ran.append((name, threading.current_thread())),
          delay)
    self.dispatcher.post(done.set, 0.2)
    self.assertTrue(done.wait(5))
    self.assertEqual([n for n, _ in ran], ['now', 'soon', 'late'])
    self.assertEqual(len(set(t for _, t in ran)), 1)
    self.assertIsNot(ran[0][1], threading.current_thread())

  def test_call_returns_results_and_raises_errors(self):
    self.assertEqual(self.dispatcher.call(lambda: 42), 42)
    self.assertTrue(self.dispatcher.call(self.dispatcher.on_dispatcher))
    with self.assertRaises(KeyError):
      self.dispatcher.call(lambda: {}['missing'])

  def test_a_failing_task_does_not_stop_the_thread(self):
    self.dispatcher.post(lambda: 1 / 0)
    self.assertEqual(self.dispatcher.call(lambda: 'alive'), 'alive')

  def test_stop_drops_what_is_not_yet_due(self):
    ran = []
    self.dispatcher.post(lambda: ran.append(1), 0.2)
    self.dispatcher.stop()
    time.sleep(0.3)
    self.assertEqual(ran, [])


FIRST = 'the first part of the body, '
SECOND = 'and the rest after a pause'

# Replies sent as they are on /raw/NAME, a part at a time, the connection
# closed after them.
OK_HEAD = 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n'
RAW = {
    'split-blank-line': (OK_HEAD[:-3], OK_HEAD[-3:-1], OK_HEAD[-1:] + 'hello'),
    'continue': 'HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n' + OK_HEAD + 'hello',
    'bare-newlines': OK_HEAD.replace('\r', '') + 'hello',
    'more-than-its-length': OK_HEAD + 'helloEXTRA',
    'head-too-long': ('HTTP/1.1 200 OK\r\n' +
                      ('X-Filler: %s\r\n' % ('x' * 1000)) * 70 + '\r\n'),
    'negative-length': OK_HEAD.replace('5', '-3') + 'hello',
    'cut-head': OK_HEAD[:20],
    'not-http': 'hello\r\n\r\nhello',
    # Interim replies come before the reply, in the same write or apart.
    'early-hints': ('HTTP/1.1 103 Early Hints\r\n'
                    'Link: </style.css>; rel=preload; as=style\r\n\r\n',
                    OK_HEAD + 'hello'),
    'processing': ('HTTP/1.1 102 Processing\r\n\r\n',
                   'HTTP/1.1 102 Processing\r\n\r\n' + OK_HEAD + 'hello'),
    # Not interim: the connection is no longer HTTP's.
    'switching-protocols': ('HTTP/1.1 101 Switching Protocols\r\n'
                            'Upgrade: other\r\nConnection: Upgrade\r\n\r\n'
                            'hello'),
}

# Bytes sent on /silent/NAME, then nothing until the test releases the
# reply: the connection stays open.
SILENT = {
    'greeting': 'SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n',
    'page-without-status-line': '<!DOCTYPE html>\n<html><head>',
    'page-after-an-interim-reply': 'HTTP/1.1 103 Early Hints\r\n\r\n<html>',
    'status-line-coming': 'HTTP',
    'head-coming': 'HTTP/1.1 200 OK\r\n',
}


def send_key_update(sock):
  """Sends a TLS 1.3 key update on `sock`'s connection: a record that
  carries no data, on its own. The ssl module has no call for it, so this
  calls OpenSSL's on the connection's SSL object, which this interpreter's
  `_ssl` keeps after the object's header, its socket and its owner."""
  libssl = ctypes.CDLL(ctypes.util.find_library('ssl'))
  libssl.SSL_get_fd.argtypes = [ctypes.c_void_p]
  libssl.SSL_key_update.argtypes = [ctypes.c_void_p, ctypes.c_int]
  libssl.SSL_do_handshake.argtypes = [ctypes.c_void_p]
  # pylint: disable=protected-access
  fields = ctypes.cast(id(sock._sslobj), ctypes.POINTER(ctypes.c_void_p))
  assert fields[2] == id(sock._sock), 'not the _ssl this helper knows'
  connection = fields[4]
  assert libssl.SSL_get_fd(connection) == sock.fileno()
  # Not requested back: the client only reads the record.
  assert libssl.SSL_key_update(connection, 0) == 1
  assert libssl.SSL_do_handshake(connection) == 1


class _Handler(BaseHTTPServer.BaseHTTPRequestHandler):
  """Answers with `Connection: close`, the body in two parts: the second
  only once the test releases it, so that the first must reach the delegate
  on its own; over TLS a key update leaves alone in between. On /trickle a
  byte leaves every 50 ms until then. On /keep-alive the whole body leaves
  at once, and the connection stays open for as long as the client keeps
  it; /held answers the same, but nothing of it, headers included, leaves
  before the release, as a buffering proxy holds an idle downstream's reply.
  The server's `holding` is set once a reply waits for the release.

  The headers leave with the body's first part, in one write (over TLS, in
  one record), as from most servers."""

  protocol_version = 'HTTP/1.1'
  wbufsize = -1

  def do_GET(self):  # pylint: disable=invalid-name
    try:
      self.answer()
    except socket.error:
      pass  # the client ended the request first

  do_POST = do_GET  # pylint: disable=invalid-name

  def answer(self):
    self.rfile.read(int(self.headers.getheader('Content-Length') or 0))
    framing = self.path.lstrip('/')
    if framing.startswith('silent/'):
      self.close_connection = 1
      self.wfile.write(SILENT[framing[len('silent/'):]])
      self.wfile.flush()
      self.hold()
      return
    if framing.startswith('raw/'):
      self.close_connection = 1
      reply = RAW[framing[len('raw/'):]]
      for part in reply if isinstance(reply, tuple) else [reply]:
        self.wfile.write(part)
        self.wfile.flush()
        time.sleep(0.02)
      return
    if framing == 'held':
      self.hold()
      framing = 'keep-alive'
    self.send_response(200)
    if framing == 'keep-alive':
      self.send_header('Content-Length', str(len(FIRST + SECOND)))
      self.end_headers()
      self.wfile.write(FIRST + SECOND)
      self.wfile.flush()
      return
    self.send_header('Connection', 'close')
    if framing == 'trickle':
      self.send_header('Transfer-Encoding', 'chunked')
      self.end_headers()
      self.wfile.write('%x\r\n%s\r\n' % (len(FIRST), FIRST))
      while not self.server.release.wait(0.05):
        self.wfile.write('1\r\n.\r\n')
        self.wfile.flush()
      self.wfile.write('%x\r\n%s\r\n0\r\n\r\n' % (len(SECOND), SECOND))
      return
    if framing == 'chunked':
      self.send_header('Transfer-Encoding', 'chunked')
      parts = ['%x\r\n%s\r\n' % (len(p), p) for p in (FIRST, SECOND)]
      parts[1] += '0\r\n\r\n'
    elif framing == 'length':
      self.send_header('Content-Length', str(len(FIRST + SECOND)))
      parts = [FIRST, SECOND]
    else:  # the body ends with the connection
      parts = [FIRST, SECOND]
    self.end_headers()
    self.wfile.write(parts[0])
    self.wfile.flush()
    if isinstance(self.request, ssl.SSLSocket):
      send_key_update(self.request)
    self.hold()
    self.wfile.write(parts[1])
    if framing == 'until-close' and isinstance(self.request, ssl.SSLSocket):
      # Over TLS the end of the connection ends the body only with the
      # server's word that it closes: a cut is otherwise no end.
      self.wfile.flush()
      self.request.unwrap()

  def hold(self):
    self.server.holding.set()
    self.server.release.wait(WAIT)

  # What is written leaves at a flush, which fails once the client ended
  # the request first.
  def handle(self):
    try:
      BaseHTTPServer.BaseHTTPRequestHandler.handle(self)
    except socket.error:
      pass

  def finish(self):
    try:
      BaseHTTPServer.BaseHTTPRequestHandler.finish(self)
    except socket.error:
      pass

  def log_message(self, *unused):
    pass


class _Server(SocketServer.ThreadingMixIn, BaseHTTPServer.HTTPServer):
  daemon_threads = True


class HostErrors(logging.Handler):
  """Keeps what the host logs at ERROR or above."""

  def __init__(self):
    logging.Handler.__init__(self, logging.ERROR)
    self.records = []

  def emit(self, record):
    self.records.append(record)


class CountedWaits(object):
  """The select module, each wait it performs counted."""

  def __init__(self):
    self.count = 0

  def __getattr__(self, name):
    return getattr(select, name)

  def waiting(self):
    self.count += 1

  def select(self, *args):
    self.waiting()
    return select.select(*args)

  def poll(self):
    return _CountedPoller(self, select.poll())


class _CountedPoller(object):

  def __init__(self, waits, poller):
    self._waits = waits
    self._poller = poller

  def register(self, *args):
    return self._poller.register(*args)

  def poll(self, *args):
    self._waits.waiting()
    return self._poller.poll(*args)


class WaitsThatFailOnce(CountedWaits):
  """The select module, whose first wait raises `error`."""

  def __init__(self, error):
    CountedWaits.__init__(self)
    self._error = error

  def waiting(self):
    CountedWaits.waiting(self)
    if self.count == 1:
      raise self._error


class ClientTest(unittest.TestCase):

  def setUp(self):
    self.server = _Server(('127.0.0.1', 0), _Handler)
    self.server.release = threading.Event()
    self.server.holding = threading.Event()
    self.base = 'http://127.0.0.1:%d' % self.server.server_address[1]
    self.ca_file = None
    self.serve()
    self.dispatcher = Dispatcher()
    self.client = Client(self.dispatcher, None, ca_file=self.ca_file)

  def serve(self):
    self.serving = threading.Thread(target=self.server.serve_forever,
                                    args=(0.05,))
    self.serving.daemon = True
    self.serving.start()

  def tearDown(self):
    self.server.release.set()
    self.client.close()
    self.dispatcher.stop()
    self.server.shutdown()
    self.server.server_close()

  def wait_for(self, condition, within=WAIT, label=None):
    deadline = time.time() + within
    while time.time() < deadline:
      if self.dispatcher.call(condition):
        return
      time.sleep(0.01)
    self.fail('condition not met in time' + (': ' + label if label else ''))

  def start(self, method, framing):
    url = '%s/%s' % (self.base, framing)
    probe = self.dispatcher.call(lambda: test_hooks.ExecuteRequest(
        self.client, method, url, 'body' if method == HttpMethod.POST else '',
        method == HttpMethod.GET))
    completed = lambda: [e for e in probe.events if e.startswith('complete')]
    return probe, completed

  def fetch(self, framing):
    probe, completed = self.start(HttpMethod.GET, framing)
    # The first part reaches the delegate while the server still holds the
    # second back.
    self.wait_for(lambda: probe.data or completed())
    self.assertEqual((probe.data, completed()), (FIRST, []))
    self.server.release.set()
    self.wait_for(completed)
    self.assertEqual(probe.data, FIRST + SECOND)
    self.assertEqual(probe.events[0], 'code 200')
    self.assertIn('header Connection=close', probe.events)
    self.assertEqual(completed(), ['complete %d' % int(Status.SUCCESS)])

  def test_connection_close_with_chunked_body(self):
    self.fetch('chunked')

  def test_connection_close_with_content_length(self):
    self.fetch('length')

  def test_connection_close_ending_the_body(self):
    self.fetch('until-close')

  def test_a_short_reply_not_complete_in_time_fails_a_downstream_stays(self):
    # A reply held open or trickled: a short request (a POST here) is ended
    # at the limit as a failed one the module retries, not as a cancel it
    # asked for; the long-lived downstream (a GET) is not limited.
    limit = 0.3
    self.client.short_request_seconds = limit
    for framing in ('chunked', 'trickle'):
      started = time.time()
      probe, completed = self.start(HttpMethod.POST, framing)
      self.wait_for(completed)
      self.assertGreaterEqual(time.time() - started, limit, framing)
      self.assertEqual(completed(), ['complete %d' %
                                     int(Status.TEMPORARILY_UNAVAILABLE)],
                       framing)
      self.assertTrue(probe.data.startswith(FIRST), framing)
      self.assertEqual(probe.events[:2], ['request data 4', 'code 200'],
                       framing)
    probe, completed = self.start(HttpMethod.GET, 'trickle')
    time.sleep(3 * limit)
    self.assertEqual(self.dispatcher.call(completed), [])
    self.server.release.set()
    self.wait_for(completed)
    self.assertEqual(completed(), ['complete %d' % int(Status.SUCCESS)])
    self.assertTrue(probe.data.endswith(SECOND))

  def test_a_short_reply_completes_while_its_connection_stays_open(self):
    # Not at the host's limit, nor when the server lets the connection go.
    probe, completed = self.start(HttpMethod.POST, 'keep-alive')
    self.wait_for(completed)
    self.assertEqual((probe.data, completed()),
                     (FIRST + SECOND, ['complete %d' % int(Status.SUCCESS)]))

  def test_reply_heads_as_peers_send_them(self):
    # The host reads the status line and headers itself: in any pieces,
    # after interim replies, and never a cut or a stranger's bytes as a 200.
    ok = ['complete %d' % int(Status.SUCCESS)]
    failed = ['complete %d' % int(Status.TEMPORARILY_UNAVAILABLE)]
    cases = [('split-blank-line', 200, 'hello', ok),
             ('continue', 200, 'hello', ok),
             ('early-hints', 200, 'hello', ok),
             ('processing', 200, 'hello', ok),
             ('switching-protocols', 101, '', ok),
             ('bare-newlines', 200, 'hello', ok),
             ('more-than-its-length', 200, 'hello', ok),
             ('head-too-long', None, '', failed),
             ('negative-length', 200, '', failed),
             ('cut-head', None, '', failed),
             ('not-http', None, '', failed)]
    for method in (HttpMethod.GET, HttpMethod.POST):
      for name, code, data, completion in cases:
        label = '%s %s' % (method.name, name)
        probe, completed = self.start(method, 'raw/' + name)
        self.wait_for(completed, label=label)
        codes = [e for e in probe.events if e.startswith('code')]
        self.assertEqual(
            (codes, probe.data, completed()),
            (['code %d' % code] if code else [], data, completion), label)

  def test_bytes_that_can_never_begin_a_status_line_fail_at_once(self):
    # On the long-lived downstream, which has no limit but its cancel:
    # another protocol's greeting, or a page, and then silence.
    for name in ('greeting', 'page-without-status-line',
                 'page-after-an-interim-reply'):
      self.server.holding.clear()
      probe, completed = self.start(HttpMethod.GET, 'silent/' + name)
      self.assertTrue(self.server.holding.wait(WAIT), name)
      self.wait_for(completed, within=20 * orvo_host.POLL_SECONDS, label=name)
      self.assertEqual(
          (probe.events, probe.data),
          (['complete %d' % int(Status.TEMPORARILY_UNAVAILABLE)], ''), name)
    # What may still begin one is waited for.
    for name in ('status-line-coming', 'head-coming'):
      self.server.holding.clear()
      probe, completed = self.start(HttpMethod.GET, 'silent/' + name)
      self.assertTrue(self.server.holding.wait(WAIT), name)
      time.sleep(4 * orvo_host.POLL_SECONDS)
      self.assertEqual(self.dispatcher.call(completed), [], name)
      probe.Cancel()
      self.wait_for(completed, label=name)
      self.assertEqual(probe.events, ['complete %d' % int(Status.CANCELLED)],
                       name)

  def test_a_process_holding_many_descriptors_gets_its_requests_through(self):
    # A file-storage client with its limit on open files raised: every
    # socket it opens is numbered past what select() can watch.
    release = hold_descriptors()
    if release is None:
      self.skipTest('the limit on open files cannot be raised')
    self.addCleanup(release)
    probe, completed = self.start(HttpMethod.POST, 'keep-alive')
    self.wait_for(completed)
    self.assertEqual((probe.data, completed()),
                     (FIRST + SECOND, ['complete %d' % int(Status.SUCCESS)]))
    self.fetch('chunked')

  def test_a_wait_that_fails_is_the_hosts_fault_not_the_peers(self):
    # An interrupted wait is only an early wake-up. Any other failure of the
    # wait is the host's own, said as such and not retried as a transport
    # failure (which select() refusing a descriptor number was taken for).
    errors = HostErrors()
    logging.getLogger('orvo.host').addHandler(errors)
    self.addCleanup(logging.getLogger('orvo.host').removeHandler, errors)
    cases = [('interrupted', select.error(errno.EINTR, 'Interrupted'),
              Status.SUCCESS),
             ('a bad descriptor', select.error(errno.EBADF, 'Bad'),
              Status.GENERIC_ERROR),
             ('a descriptor select() cannot watch',
              ValueError('filedescriptor out of range in select()'),
              Status.GENERIC_ERROR)]
    for label, error, status in cases:
      waits = WaitsThatFailOnce(error)
      self.patch_select(waits)
      errors.records = []
      self.server.release.clear()
      probe, completed = self.start(HttpMethod.POST, 'held')
      self.wait_for(lambda: waits.count, label=label)
      self.server.release.set()
      self.wait_for(completed, label=label)
      self.assertEqual(completed(), ['complete %d' % int(status)], label)
      self.assertEqual(len(errors.records), status != Status.SUCCESS, label)

  def test_a_quiet_reply_is_waited_for_not_polled(self):
    # Neither a short request nor the downstream spins while its peer is
    # quiet: each wait lasts a poll, whatever wakes it with nothing to read.
    waits = CountedWaits()
    self.patch_select(waits)
    for method in (HttpMethod.POST, HttpMethod.GET):
      self.server.holding.clear()
      probe, completed = self.start(method, 'held')
      self.assertTrue(self.server.holding.wait(WAIT), method.name)
      time.sleep(2 * orvo_host.POLL_SECONDS)
      before, since = waits.count, time.time()
      time.sleep(10 * orvo_host.POLL_SECONDS)
      polls = (time.time() - since) / orvo_host.POLL_SECONDS
      self.assertLessEqual(waits.count - before, polls + 3, method.name)
      probe.Cancel()
      self.wait_for(completed, within=20 * orvo_host.POLL_SECONDS,
                    label=method.name)
      self.assertEqual(completed(), ['complete %d' % int(Status.CANCELLED)],
                       method.name)

  def patch_select(self, replacement):
    self.addCleanup(setattr, orvo_host, 'select', orvo_host.select)
    orvo_host.select = replacement

  def test_a_cancel_is_seen_within_a_poll_while_the_reply_is_held(self):
    # Before any of the reply, or after part of the body: every wait looks
    # at the cancel flag, whatever else arrives meanwhile (over TLS, records
    # that carry no data: the session tickets after the handshake, a key
    # update).
    cases = [('a short request, before its headers', HttpMethod.POST, 'held'),
             ('the downstream, before its headers', HttpMethod.GET, 'held'),
             ('the downstream, mid-body', HttpMethod.GET, 'chunked')]
    for label, method, framing in cases:
      self.server.holding.clear()
      probe, completed = self.start(method, framing)
      self.assertTrue(self.server.holding.wait(WAIT), label)
      # Long enough for what the server sent to reach the worker's wait.
      time.sleep(2 * orvo_host.POLL_SECONDS)
      probe.Cancel()
      self.wait_for(completed, within=20 * orvo_host.POLL_SECONDS, label=label)
      self.assertEqual(completed(), ['complete %d' % int(Status.CANCELLED)],
                       label)

  def test_a_downstream_held_before_its_headers_lives_until_answered(self):
    # Its idle limit (none here) and its cancel end it: not the time that
    # connecting is given, however long the peer holds the reply back.
    self.addCleanup(setattr, orvo_host, 'CONNECT_SECONDS',
                    orvo_host.CONNECT_SECONDS)
    orvo_host.CONNECT_SECONDS = 0.3
    probe, completed = self.start(HttpMethod.GET, 'held')
    self.assertTrue(self.server.holding.wait(WAIT))
    time.sleep(2 * orvo_host.CONNECT_SECONDS)
    self.assertEqual(self.dispatcher.call(completed), [])
    self.server.release.set()
    self.wait_for(completed)
    self.assertEqual((probe.data, completed()),
                     (FIRST + SECOND, ['complete %d' % int(Status.SUCCESS)]))


class HttpsClientTest(ClientTest):
  """The same over HTTPS, with a certificate made for the run that the
  client trusts through its own setting; TLS hands what it decrypted of a
  record to the reader, and select cannot see what is left of it."""

  longMessage = True

  def serve(self):
    folder = tempfile.mkdtemp(prefix='orvo-host-test-')
    self.addCleanup(shutil.rmtree, folder, True)
    self.ca_file, cert, key = make_certificate(folder)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS)
    tls.load_cert_chain(cert, key)
    self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
    self.base = 'https://%s:%d' % (TLS_HOSTNAME,
                                   self.server.server_address[1])
    ClientTest.serve(self)

  def test_a_peer_the_client_cannot_vouch_for_is_refused(self):
    port = self.server.server_address[1]
    cases = [('a certificate for another name',
              'https://127.0.0.1:%d' % port, self.ca_file),
             ("the system's authorities alone", self.base, None)]
    for label, base, ca_file in cases:
      self.client.close()
      self.client = Client(self.dispatcher, None, ca_file=ca_file)
      self.base = base
      probe, completed = self.start(HttpMethod.POST, 'keep-alive')
      self.wait_for(completed)
      self.assertEqual(
          (probe.events, probe.data),
          (['request data 4',
            'complete %d' % int(Status.TEMPORARILY_UNAVAILABLE)], ''), label)


if __name__ == '__main__':
  unittest.main()
