"""The reference host's own parts that need no messaging service: the
chunked-body decoder, the dispatcher, and the HTTP client against a plain
loopback server, over HTTP and HTTPS.

Run with the test build of the module (its `orvo.test_hooks` drives the
client with a native delegate) and examples/host on PYTHONPATH.
"""

import BaseHTTPServer
import shutil
import socket
import SocketServer
import ssl
import tempfile
import threading
import time
import unittest

from loopback import make_certificate
from loopback import TLS_HOSTNAME
from orvo import test_hooks
from orvo.client.common.http_client import HttpMethod
from orvo.client.proto.status_proto import Status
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


class _Handler(BaseHTTPServer.BaseHTTPRequestHandler):
  """Answers with `Connection: close`, the body in two parts: the second
  only once the test releases it, so that the first must reach the delegate
  on its own. On /trickle a byte leaves every 50 ms until then. On
  /keep-alive the whole body leaves at once, and the connection stays open
  for as long as the client keeps it.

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
    framing = self.path.lstrip('/')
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
    self.server.release.wait(WAIT)
    self.wfile.write(parts[1])
    if framing == 'until-close' and isinstance(self.request, ssl.SSLSocket):
      # Over TLS the end of the connection ends the body only with the
      # server's word that it closes: a cut is otherwise no end.
      self.wfile.flush()
      self.request.unwrap()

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


class ClientTest(unittest.TestCase):

  def setUp(self):
    self.server = _Server(('127.0.0.1', 0), _Handler)
    self.server.release = threading.Event()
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

  def wait_for(self, condition):
    deadline = time.time() + WAIT
    while time.time() < deadline:
      if self.dispatcher.call(condition):
        return
      time.sleep(0.01)
    self.fail('condition not met in time')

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
