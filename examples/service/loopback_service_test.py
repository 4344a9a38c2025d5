#!/usr/bin/python3
"""The loopback service on its own: every route, every control, real sockets.

Run with ORVO_GENERATED_PY naming the folder of the protoc-generated Python
code; the frames of the connection channel are decoded with it here, the way
the native reader must.
"""

import contextlib
import http.client
import io
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATED = os.environ['ORVO_GENERATED_PY']
sys.path.insert(0, GENERATED)

from nimbra.rpc import stream_body_pb2  # pylint: disable=g-import-not-at-top
from nimbra.ventor.vexil.connection.v1alpha1 import connection_api_pb2

CHECKIN_BODY = b"{'checkin': {}, 'version': 3}"


class Service(object):
  """The service in a child process, and a small client for it."""

  def __init__(self):
    self.process = subprocess.Popen(
        [sys.executable, os.path.join(HERE, 'loopback_service.py'),
         '--generated', GENERATED],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = self.process.stdout.readline().decode()
    self.port = int(line.rsplit(':', 1)[1])

  def close(self):
    self.process.stdin.close()
    self.process.wait(10)
    self.process.stdout.close()

  def connection(self):
    return http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)

  def request(self, method, path, body=None, headers=None):
    conn = self.connection()
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data

  def control(self, name, **args):
    code, data = self.request('POST', '/_loopback/' + name,
                              json.dumps(args).encode())
    return code, json.loads(data.decode())

  def open_downstream(self, path, headers=None):
    conn = self.connection()
    conn.request('GET', path, headers=headers or {})
    return conn, conn.getresponse()


def raw_reply(port, path):
  """Status line, headers and the body bytes as sent, up to the end of the
  connection, read off the socket without a client library."""
  with socket.create_connection(('127.0.0.1', port), timeout=10) as sock:
    sock.sendall(b'GET %s HTTP/1.1\r\nHost: loopback\r\n'
                 b'Connection: close\r\n\r\n' % path.encode())
    data = b''
    while True:
      piece = sock.recv(65536)
      if not piece:
        break
      data += piece
  head, _, rest = data.partition(b'\r\n\r\n')
  lines = head.decode().split('\r\n')
  headers = dict(line.split(': ', 1) for line in lines[1:])
  return lines[0], headers, rest


def raw_chunked_reply(port, path):
  """Status line, headers and the data of each chunk of a chunked reply."""
  status, headers, rest = raw_reply(port, path)
  chunks = []
  while True:
    size, _, rest = rest.partition(b'\r\n')
    size = int(size, 16)
    if size == 0:
      break
    chunks.append(rest[:size])
    if rest[size:size + 2] != b'\r\n':
      raise AssertionError('chunk without its CRLF')
    rest = rest[size + 2:]
  return status, headers, chunks


def read_stream_frames(response, count):
  """Reads `count` length-framed JSON frames of the stream channel."""
  data = b''
  frames = []
  while len(frames) < count:
    chunk = response.read1(65536)
    if not chunk:
      break
    data += chunk
    while b'\n' in data:
      length, _, rest = data.partition(b'\n')
      if len(rest) < int(length):
        break
      frames.append(json.loads(rest[:int(length)].decode()))
      data = rest[int(length):]
  return frames


def read_stream_bodies(response, count):
  """Reads `count` StreamBody frames the way the native reader finds them:
  a frame ends where the accumulated bytes first parse."""
  pending = b''
  frames = []
  while len(frames) < count:
    chunk = response.read1(65536)
    if not chunk:
      break
    for i in range(len(chunk)):
      pending += chunk[i:i + 1]
      body = stream_body_pb2.StreamBody()
      try:
        body.ParseFromString(pending)
      except Exception:  # pylint: disable=broad-except
        continue
      frames.append(body)
      pending = b''
  return frames


class ServiceTest(unittest.TestCase):

  def setUp(self):
    self.service = Service()

  def tearDown(self):
    self.service.close()

  def stream_token(self):
    code, body = self.service.request(
        'POST', '/vexil/connect/subscribe', b'authorized_entity=123&ttl=60',
        {'Content-Type': 'application/x-www-form-urlencoded'})
    self.assertEqual(code, 200)
    return json.loads(body.decode())['token']

  def device(self):
    code, body = self.service.request('POST', '/checkin', CHECKIN_BODY)
    self.assertEqual(code, 200)
    reply = json.loads(body.decode())
    # The ids come as JSON numbers, as the client must accept them.
    self.assertIsInstance(reply['verdan_id'], int)
    self.assertIsInstance(reply['security_token'], int)
    device = (str(reply['verdan_id']), str(reply['security_token']),
              reply['version_info'])
    code, body = self.service.request(
        'POST', '/register',
        ('&device=%s&info=%s&app=org.example&sender=123&X-scope=*' %
         (device[0], device[2])).encode(),
        {'Authorization': 'TamLogin %s:%s' % device[:2]})
    self.assertEqual(code, 200)
    self.assertTrue(body.startswith(b'token='))
    return device

  def checkin_headers(self, device):
    return {'X-Nimb-Api-Key': 'key',
            'Authorization': 'checkin %s:%s %s' % device,
            'Content-Type': 'application/x-protobuf'}

  def delivers_only_what_is_pushed(self, token):
    """A new downstream request starts with nothing and then carries what
    is pushed to it."""
    conn, response = self.service.open_downstream(
        '/vexil/connect/bind?token=' + token)
    self.service.control('push', messages=[
        {'id': 'n1', 'topic': 'Kesta', 'data': {'version': '4'}}])
    frame, = read_stream_frames(response, 1)
    self.assertEqual(frame[0][1][0]['message_id'], 'n1')
    conn.close()

  def test_stream_channel_push_ack_and_drain(self):
    token = self.stream_token()
    conn, response = self.service.open_downstream(
        '/vexil/connect/bind?token=' + token)
    self.assertEqual(response.status, 200)
    code, _ = self.service.control(
        'push', messages=[{'id': 'm1', 'topic': 'Kesta',
                           'data': {'version': 41}},
                          {'id': 'm2', 'topic': 'Kesta',
                           'data': {'version': '7'}}])
    self.assertEqual(code, 200)
    frames = read_stream_frames(response, 2)
    messages = [f[0][1][0] for f in frames]
    self.assertEqual([(m['message_id'], m['from'], m['data']['version'])
                      for m in messages],
                     [('m1', 'Kesta', '41'), ('m2', 'Kesta', '7')])

    code, _ = self.service.request(
        'POST', '/vexil/connect/ack',
        ("{'token': '%s',message_id: 'm1'}" % token).encode())
    self.assertEqual(code, 200)
    self.assertEqual(self.service.control('drain')[0], 200)
    drain = read_stream_frames(response, 1)[0][0][1][0]
    self.assertEqual(drain, {'message_type': 'control',
                             'control_type': 'CONNECTION_DRAINING'})
    self.assertEqual(response.read(), b'')  # the chunked body ends cleanly
    conn.close()
    state = self.service.control('state')[1]
    self.assertEqual(state['acks'], [['stream', 'm1']])
    self.assertIn(token, state['secrets'])

  def test_connection_channel_frames_decode_with_the_schema(self):
    device = self.device()
    conn, response = self.service.open_downstream(
        '/v1alpha1:connectDownstream', self.checkin_headers(device))
    self.assertEqual(response.status, 200)
    self.service.control('push', noop=True, messages=[
        {'id': 'm1', 'topic': 'Kesta', 'data': {'version': '41'}}])
    noop, frame = read_stream_bodies(response, 2)
    self.assertEqual(list(noop.noop), [b''])
    self.assertEqual(len(frame.messages), 1)
    item = connection_api_pb2.ConnectDownstreamResponse()
    item.ParseFromString(frame.messages[0])
    self.assertEqual(item.WhichOneof('response_type'), 'message')
    self.assertEqual((item.message.message_id, item.message.topic,
                      dict(item.message.data)),
                     ('m1', 'Kesta', {'version': '41'}))

    ack = connection_api_pb2.AckRequest()
    ack.ack.message_id = 'm'
    self.assertEqual(ack.SerializeToString(), bytes.fromhex('0a030a016d'))
    code, body = self.service.request('POST', '/v1alpha1:ack',
                                      ack.SerializeToString(),
                                      self.checkin_headers(device))
    self.assertEqual((code, body), (200, b''))
    self.service.control('end')
    self.assertEqual(response.read(), b'')
    conn.close()
    self.assertEqual(self.service.control('state')[1]['acks'],
                     [['connection', 'm']])

  def test_credentials_are_checked(self):
    device = self.device()
    cases = [
        ('/register', {'Authorization': 'TamLogin %s:wrong' % device[0]}),
        ('/register', {}),
        ('/v1alpha1:ack', {'Authorization': 'checkin %s:%s other' % device[:2]}),
    ]
    for path, headers in cases:
      code, _ = self.service.request('POST', path, b'&device=x', headers)
      self.assertEqual(code, 401, path)
    self.assertEqual(self.service.request(
        'GET', '/vexil/connect/bind?token=unknown')[0], 401)

  def test_revoke_refuses_what_was_issued_with_401(self):
    token = self.stream_token()
    device = self.device()
    self.service.control('revoke')
    self.assertEqual(self.service.request(
        'GET', '/vexil/connect/bind?token=' + token)[0], 401)
    self.assertEqual(self.service.request(
        'GET', '/v1alpha1:connectDownstream', None,
        self.checkin_headers(device))[0], 401)
    # Registering afresh works again.
    new = self.stream_token()
    conn, response = self.service.open_downstream(
        '/vexil/connect/bind?token=' + new)
    self.assertEqual(response.status, 200)
    self.service.control('end')
    conn.close()

  def test_injected_failures_count_down(self):
    self.service.control('fail', path='/vexil/connect/subscribe', code=500,
                         count=2)
    codes = [self.service.request('POST', '/vexil/connect/subscribe',
                                  b'authorized_entity=1&ttl=1')[0]
             for _ in range(3)]
    self.assertEqual(codes, [500, 500, 200])
    journal = self.service.control('journal')[1]['entries']
    self.assertEqual([e['code'] for e in journal], [500, 500, 200])
    # Rules that follow one another: each once those before are used up.
    self.service.control('fail', path='/vexil/connect/subscribe', code=503,
                         count=1)
    self.service.control('fail', path='/vexil/connect/subscribe', code=500,
                         count=2, then=True)
    self.service.control('fail', path='/vexil/connect/subscribe', code=503,
                         count=1, then=True)
    codes = [self.service.request('POST', '/vexil/connect/subscribe',
                                  b'authorized_entity=1&ttl=1')[0]
             for _ in range(5)]
    self.assertEqual(codes, [503, 500, 500, 503, 200])

  def test_injected_failure_can_carry_a_chunked_page(self):
    page = b'<html><body><h1>Service Unavailable</h1></body></html>'
    self.service.control('fail', path='/vexil/connect/bind', code=503,
                         count=1, body=page.decode(), content_type='text/html',
                         chunks=3, gap=0.1)
    started = time.time()
    status, headers, chunks = raw_chunked_reply(self.service.port,
                                                '/vexil/connect/bind')
    self.assertGreaterEqual(time.time() - started, 0.19)
    self.assertEqual(status, 'HTTP/1.1 503 Service Unavailable')
    self.assertEqual(headers['Content-Type'], 'text/html')
    self.assertNotIn('Content-Length', headers)
    self.assertEqual(len(chunks), 3)
    self.assertEqual(b''.join(chunks), page)
    # Once used up, the path answers as it would without the rule.
    code, body = self.service.request('GET', '/vexil/connect/bind')
    self.assertEqual((code, body), (401, b'unknown or revoked token'))
    self.assertEqual(self.service.control('fail', path='/x', body='',
                                          chunks=1)[0], 400)

  def test_an_injected_page_may_never_end(self):
    # 'hold' sends the chunks and then nothing, 'trickle' a little more every
    # gap; neither ends the body, and the journal notes when the client left.
    page = b'<html><body><h1>Unauthorized</h1>'
    for after in ('hold', 'trickle'):
      self.service.control('fail', path='/checkin', code=401, count=1,
                           body=page.decode(), content_type='text/html',
                           chunks=2, gap=0.05, after=after)
      sock = socket.create_connection(('127.0.0.1', self.service.port),
                                      timeout=10)
      sock.sendall(b'POST /checkin HTTP/1.1\r\nHost: loopback\r\n'
                   b'Content-Length: 0\r\n\r\n')
      sock.settimeout(0.05)
      data = b''
      deadline = time.time() + 0.6
      while time.time() < deadline:
        try:
          piece = sock.recv(65536)
        except socket.timeout:
          continue
        self.assertNotEqual(piece, b'', after)
        data += piece
      sock.close()
      head, _, body = data.partition(b'\r\n\r\n')
      self.assertTrue(head.startswith(b'HTTP/1.1 401 '), after)
      self.assertNotIn(b'\r\n0\r\n', body, after)
      trickled = body.count(b'still rendering')
      if after == 'hold':
        self.assertEqual(body, b'11\r\n%s\r\n10\r\n%s\r\n' % (
            page[:17], page[17:]))
      else:
        self.assertGreaterEqual(trickled, 3, after)
      left = time.time()
      entry = None
      while time.time() < left + 5:
        entry = self.service.control('journal')[1]['entries'][-1]
        if 'client_gone' in entry:
          break
        time.sleep(0.02)
      self.assertEqual(entry['code'], 401)
      self.assertLess(entry['client_gone'] - left, 1.0, after)
    self.assertEqual(self.service.control('fail', path='/x', chunks=0,
                                          after='hold')[0], 400)
    self.assertEqual(self.service.control('fail', path='/x', chunks=1,
                                          after='later')[0], 400)

  def test_an_injected_200_may_be_empty_a_page_or_cut(self):
    # Replies that are not what the client asked for: complete and empty, a
    # complete page, or cut mid-body (right after the headers, or after a
    # chunk) with no end of the chunked body.
    path = '/vexil/connect/bind'
    page = '<html><body><h1>Down for maintenance</h1></body></html>'
    for body, content_type in (('', 'application/json'), (page, 'text/html')):
      self.service.control('fail', path=path, code=200, count=1, body=body,
                           content_type=content_type)
      status, headers, data = raw_reply(self.service.port, path)
      self.assertEqual((status, headers['Content-Type'], data),
                       ('HTTP/1.1 200 OK', content_type, body.encode()))
    for chunks, sent in ((0, b''), (1, b'%x\r\n%s\r\n' % (len(page),
                                                         page.encode()))):
      self.service.control('fail', path=path, code=200, count=1, body=page,
                           chunks=chunks, after='cut')
      status, headers, data = raw_reply(self.service.port, path)
      self.assertEqual((status, headers['Transfer-Encoding'], data),
                       ('HTTP/1.1 200 OK', 'chunked', sent), chunks)
    journal = self.service.control('journal')[1]['entries']
    self.assertEqual([e['code'] for e in journal], [200] * 4)

  def test_an_injected_reply_may_come_after_a_silence(self):
    # As a buffering proxy answers a quiet downstream request: nothing at
    # all for a while, then the 200 together with a cut.
    path = '/vexil/connect/bind'
    self.service.control('fail', path=path, code=200, count=1, body='',
                         after='cut', wait=0.3)
    started = time.time()
    status, headers, data = raw_reply(self.service.port, path)
    self.assertGreaterEqual(time.time() - started, 0.29)
    self.assertEqual((status, headers['Transfer-Encoding'], data),
                     ('HTTP/1.1 200 OK', 'chunked', b''))
    self.assertEqual(self.service.control('fail', path=path, wait=-1)[0], 400)

  def test_unacknowledged_messages_come_again_on_each_downstream(self):
    token = self.stream_token()
    message = {'id': 'u1', 'topic': 'Kesta', 'data': {'version': '3'}}
    self.assertEqual(self.service.control('redeliver',
                                          messages=[message])[0], 200)
    for _ in range(2):
      conn, response = self.service.open_downstream(
          '/vexil/connect/bind?token=' + token)
      frame, = read_stream_frames(response, 1)
      self.assertEqual(frame[0][1][0]['message_id'], 'u1')
      conn.close()
    code, _ = self.service.request(
        'POST', '/vexil/connect/ack',
        ("{'token': '%s',message_id: 'u1'}" % token).encode())
    self.assertEqual(code, 200)
    # Acknowledged: the next downstream request starts with nothing.
    self.delivers_only_what_is_pushed(token)
    self.assertEqual(self.service.control('redeliver',
                                          messages=[{'id': 'x'}])[0], 400)

  def test_a_backlog_is_handed_over_one_message_per_downstream(self):
    # Each downstream request gets the next message with its headers and
    # ends right after it, drained, in the same write; acknowledged or not.
    token = self.stream_token()
    device = self.device()
    messages = [{'id': 'b%d' % i, 'topic': 'Kesta',
                 'data': {'version': str(i)}} for i in range(3)]
    self.assertEqual(self.service.control('backlog', messages=messages)[0],
                     200)
    status, _, chunks = raw_chunked_reply(self.service.port,
                                          '/vexil/connect/bind?token=' + token)
    self.assertEqual(status, 'HTTP/1.1 200 OK')
    frames = read_stream_frames(io.BufferedReader(io.BytesIO(chunks[0])), 2)
    self.assertEqual(len(chunks), 1)
    self.assertEqual([f[0][1][0].get('message_id') for f in frames],
                     ['b0', None])
    self.assertEqual(frames[1][0][1][0]['control_type'], 'CONNECTION_DRAINING')
    conn, response = self.service.open_downstream(
        '/v1alpha1:connectDownstream', self.checkin_headers(device))
    body, = read_stream_bodies(response, 1)
    self.assertEqual(response.read(), b'')  # and the request has ended
    conn.close()
    message = connection_api_pb2.ConnectDownstreamResponse()
    message.ParseFromString(body.messages[0])
    self.assertEqual(message.message.message_id, 'b1')
    # Stopped: the next downstream request stays open for what is pushed.
    self.assertEqual(self.service.control('backlog', messages=[])[0], 200)
    self.delivers_only_what_is_pushed(token)
    self.assertEqual(self.service.control('backlog',
                                          messages=[{'id': 'x'}])[0], 400)

  def test_a_backlog_may_cut_each_downstream_after_its_message(self):
    # The message leaves with the headers, then the connection closes with
    # neither a drain nor the end of the chunked body.
    token = self.stream_token()
    device = self.device()
    messages = [{'id': 'c%d' % i, 'topic': 'Kesta',
                 'data': {'version': str(i)}} for i in range(2)]
    self.assertEqual(self.service.control('backlog', messages=messages,
                                          after='cut')[0], 200)
    status, headers, data = raw_reply(self.service.port,
                                      '/vexil/connect/bind?token=' + token)
    self.assertEqual((status, headers['Transfer-Encoding']),
                     ('HTTP/1.1 200 OK', 'chunked'))
    size, _, rest = data.partition(b'\r\n')
    self.assertEqual(rest[int(size, 16):], b'\r\n')
    frame, = read_stream_frames(io.BufferedReader(io.BytesIO(rest[:-2])), 2)
    self.assertEqual(frame[0][1][0]['message_id'], 'c0')
    conn, response = self.service.open_downstream(
        '/v1alpha1:connectDownstream', self.checkin_headers(device))
    body, = read_stream_bodies(response, 1)
    with self.assertRaises(http.client.IncompleteRead):
      response.read()
    conn.close()
    message = connection_api_pb2.ConnectDownstreamResponse()
    message.ParseFromString(body.messages[0])
    self.assertEqual(message.message.message_id, 'c1')
    self.assertEqual(self.service.control('backlog', messages=[])[0], 200)
    self.delivers_only_what_is_pushed(token)
    self.assertEqual(self.service.control('backlog', messages=messages,
                                          after='hold')[0], 400)

  def test_held_replies_wait_for_their_release(self):
    self.service.control('hold', path='/checkin')
    replies = []
    thread = threading.Thread(target=lambda: replies.append(
        self.service.request('POST', '/checkin', CHECKIN_BODY)[0]))
    thread.start()
    code, _ = self.service.control('wait', path='/checkin', received=True,
                                   timeout=5)
    self.assertEqual(code, 200)
    # Received, not answered.
    self.assertEqual(self.service.control('wait', path='/checkin',
                                          timeout=0.2)[0], 408)
    thread.join(0.2)
    self.assertEqual(replies, [])
    self.service.control('release', path='/checkin')
    thread.join(5)
    self.assertEqual(replies, [200])
    # Nothing later is held.
    self.assertEqual(self.service.request('POST', '/checkin',
                                          CHECKIN_BODY)[0], 200)

  def test_open_downstreams_are_counted_and_pushed_to_together(self):
    opened = [self.service.open_downstream(
        '/vexil/connect/bind?token=' + self.stream_token()) for _ in range(2)]
    journal = self.service.control('journal')[1]['entries']
    binds = [e['seq'] for e in journal if e['path'] == '/vexil/connect/bind']
    self.assertEqual(self.service.control('state')[1]['open_downstreams'],
                     binds)
    code, result = self.service.control('push', every=True, messages=[
        {'id': 'e1', 'topic': 'Kesta', 'data': {'version': '1'}}])
    self.assertEqual((code, result['downstreams']), (200, [1, 2]))
    for _, response in opened:
      frame, = read_stream_frames(response, 1)
      self.assertEqual(frame[0][1][0]['message_id'], 'e1')
    # The client hanging up closes a downstream as ending it does.
    self.service.control('end')
    opened[0][0].close()
    code, result = self.service.control('wait', path='open_downstreams',
                                        count=0, timeout=5)
    self.assertEqual(code, 200, result)
    opened[1][0].close()

  def test_a_reply_leaves_in_one_write_and_its_connection_stays(self):
    # Over TLS one write is one record: the whole of a short reply, and a
    # downstream request's headers with the messages kept for it.
    token = self.stream_token()
    kept = [{'id': 'k1', 'topic': 'Kesta', 'data': {'version': '1'}}]
    self.assertEqual(self.service.control('push', next=True, messages=kept),
                     (200, {'waiting': 1}))
    self.assertEqual(self.service.control('push', next=True, every=True,
                                          messages=kept)[0], 400)
    form = b'authorized_entity=1&ttl=1'
    with socket.create_connection(('127.0.0.1', self.service.port),
                                  timeout=10) as sock:
      sock.sendall(b'POST /vexil/connect/subscribe HTTP/1.1\r\nHost: l\r\n'
                   b'Content-Length: %d\r\n\r\n%s' % (len(form), form))
      head, _, body = sock.recv(65536).partition(b'\r\n\r\n')
      self.assertIn(b'Content-Length: %d' % len(body), head)
      self.assertIn(b'"token"', body)
      # The same connection carries the next request.
      sock.sendall(b'GET /vexil/connect/bind?token=%s HTTP/1.1\r\n'
                   b'Host: l\r\n\r\n' % token.encode())
      head, _, body = sock.recv(65536).partition(b'\r\n\r\n')
      self.assertTrue(head.startswith(b'HTTP/1.1 200 '), head)
      size, _, chunk = body.partition(b'\r\n')
      self.assertEqual(len(chunk), int(size, 16) + 2, body)
      self.assertIn(b'"message_id":"k1"', chunk)
      self.service.control('end')
    # Kept messages go to one downstream request only.
    self.assertEqual(self.service.control('push', next=True, messages=kept),
                     (200, {'waiting': 1}))

  def test_abort_closes_mid_frame(self):
    token = self.stream_token()
    conn, response = self.service.open_downstream(
        '/vexil/connect/bind?token=' + token)
    self.service.control('push', partial_last=True, messages=[
        {'id': 'm1', 'topic': 'Kesta', 'data': {'version': '1'}},
        {'id': 'm2', 'topic': 'Kesta', 'data': {'version': '2'}}])
    with self.assertRaises(http.client.IncompleteRead):
      response.read()
    conn.close()

  def test_topics_subscribe_and_unsubscribe(self):
    base = '/v1/perusertopics/123/rel/topics/'
    oauth = {'Authorization': 'OAuth access', 'Content-Type':
             'application/json'}
    code, body = self.service.request(
        'POST', base + '?subscriber_token=T',
        b"{'public_topic_name': 'Kesta'}", oauth)
    self.assertEqual(code, 200)
    json.loads(body.decode())
    code, _ = self.service.request(
        'POST', base + '?subscriber_token=T',
        b"{'public_topic_name': 'team-kesta-4', 'is_public': true}", oauth)
    self.assertEqual(code, 200)
    self.assertEqual(self.service.control('state')[1]['subscriptions'],
                     [['123', 'T', 'Kesta'], ['123', 'T', 'team-kesta-4']])
    code, _ = self.service.request(
        'DELETE', base + 'team-kesta-4?subscription.is_public=true&'
        'subscriber_token=T', None, oauth)
    self.assertEqual(code, 200)
    self.assertEqual(self.service.control('state')[1]['subscriptions'],
                     [['123', 'T', 'Kesta']])
    self.assertEqual(self.service.request(
        'POST', base + '?subscriber_token=T',
        b"{'public_topic_name': 'Kesta'}", {})[0], 401)

  def test_malformed_requests_are_refused(self):
    for method, path, body in [
        ('POST', '/checkin', b'{}'),
        ('POST', '/vexil/connect/ack', b'not an ack'),
        ('POST', '/vexil/connect/subscribe', b'ttl=1'),
        ('GET', '/nowhere', None),
        ('POST', '/_loopback/push', b'[1]'),
        ('POST', '/_loopback/fail', b'{}'),
    ]:
      code, _ = self.service.request(method, path, body)
      self.assertIn(code, (400, 404), path)
    self.assertEqual(self.service.control('push', messages=[], timeout=0)[0],
                     409)


class HangUpTest(unittest.TestCase):
  """A client that hangs up mid-reply is the normal end of a cancelled
  request: over HTTPS as over HTTP the service says nothing of it, and still
  shows any other error."""

  def test_a_client_that_hangs_up_mid_reply_over_tls_is_no_error(self):
    folder = tempfile.mkdtemp(prefix='loopback-test-')
    self.addCleanup(shutil.rmtree, folder, True)
    cert, key = os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                    'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
                    '-subj', '/CN=localhost', '-keyout', key, '-out', cert],
                   check=True, capture_output=True)
    process = subprocess.Popen(
        [sys.executable, os.path.join(HERE, 'loopback_service.py'),
         '--generated', GENERATED, '--certificate', cert, '--key', key],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(process.stdout.readline().decode().rsplit(':', 1)[1])
    tls = ssl.create_default_context(cafile=cert)

    def control(name, **args):
      conn = http.client.HTTPSConnection('localhost', port, timeout=10,
                                         context=tls)
      conn.request('POST', '/_loopback/' + name, json.dumps(args).encode())
      result = json.loads(conn.getresponse().read().decode())
      conn.close()
      return result

    control('fail', path='/checkin', code=401, count=1, body='<html>' * 50,
            chunks=5, gap=0.05, after='trickle')
    with tls.wrap_socket(socket.create_connection(('localhost', port)),
                         server_hostname='localhost') as sock:
      sock.sendall(b'POST /checkin HTTP/1.1\r\nHost: localhost\r\n'
                   b'Content-Length: 0\r\n\r\n')
      self.assertTrue(sock.recv(65536).startswith(b'HTTP/1.1 401 '))
    # Closed mid-reply, with no word of it to TLS: as a process that ends,
    # or a host that shuts the socket down.
    deadline = time.time() + 5
    while 'client_gone' not in control('journal')['entries'][-1]:
      self.assertLess(time.time(), deadline)
      time.sleep(0.02)
    time.sleep(0.2)  # for anything the handler would still say
    process.stdin.close()
    process.wait(10)
    process.stdout.close()
    with process.stderr:
      self.assertEqual(process.stderr.read().decode(), '')

  def test_every_other_error_still_shows(self):
    sys.path.insert(0, HERE)
    self.addCleanup(sys.path.remove, HERE)
    import loopback_service  # pylint: disable=g-import-not-at-top
    server = loopback_service.Server()
    self.addCleanup(server.server_close)
    cases = [(ssl.SSLEOFError(8, 'EOF occurred in violation of protocol'),
              False),
             (BrokenPipeError(32, 'Broken pipe'), False),
             (ConnectionResetError(104, 'Connection reset by peer'), False),
             (ssl.SSLError(1, 'bad record mac'), True),
             (ValueError('a fault of the service'), True)]
    for error, shown in cases:
      said = io.StringIO()
      with contextlib.redirect_stderr(said):
        try:
          raise error
        except Exception:  # pylint: disable=broad-except
          server.handle_error(None, ('127.0.0.1', 1))
      self.assertEqual('Traceback' in said.getvalue(), shown, repr(error))


if __name__ == '__main__':
  unittest.main()
