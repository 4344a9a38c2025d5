#!/usr/bin/python3
"""A loopback stand-in for the messaging and topic services.

One threaded HTTP server on 127.0.0.1 answers every path the push client
uses, for both channels:

  stream channel       POST /vexil/connect/subscribe, GET /vexil/connect/bind,
                       POST /vexil/connect/ack
  connection channel   POST /checkin, POST /register (also with &delete=1),
                       GET /v1alpha1:connectDownstream, POST /v1alpha1:ack
  topic service        POST and DELETE /v1/perusertopics/<entity>/rel/topics/

so every base address of the push options can point at it; with
--certificate and --key it serves HTTPS. Frames of the
connection channel are encoded with the protobuf runtime from Python code
that protoc generated from the project's own schema files (pass their folder
with --generated).

Tests and the demo drive it over the same port, under /_loopback/: read the
journal of requests, push messages into the open downstream request, drain,
end or abort it, revoke every credential issued so far (401 from then on),
make a path answer with a chosen code instead (and, if asked, a page sent in
chunks, which may then never end, or be cut, or the whole reply only after a
silence, as a buffering proxy sends a quiet request's), or with several such
answers one after another, each for a number of requests, hold the replies
of a path back until released, slow the acknowledgements down, count the open
downstream requests, keep messages for the next downstream request, or for
every new one until they are acknowledged, or hand a backlog over one
message per downstream request, each ended (or cut) right after its message.

Every reply leaves in one write where it can, as from most servers: over
TLS a short reply, its status, headers and body, is one record, and so are
the headers of a downstream request and the messages that waited for it.
Each connection stays open after a reply for as long as the client keeps
it.

On start it prints one line, "listening on 127.0.0.1:<port>", and it stops
when its standard input closes, so that it never outlives its parent.
"""

import argparse
import json
import queue
import re
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Set by main() once the generated modules are importable.
stream_body_pb2 = None
connection_api_pb2 = None

STREAM = 'stream'
CONNECTION = 'connection'

# Requests that send more than this are refused: this is a test peer, not a
# sink for whatever a broken client sends.
MAX_BODY = 1 << 20

# A held reply leaves after this long even if nobody releases it, and a
# reply that never ends ends after this long, so that a test that forgets
# never leaves a handler thread behind.
MAX_HOLD_SECONDS = 30.0

# What a never-ending error page keeps adding.
TRICKLE = b'<!-- still rendering -->\n'


def load_generated(folder):
  global stream_body_pb2, connection_api_pb2
  sys.path.insert(0, folder)
  from nimbra.rpc import stream_body_pb2 as sb
  from nimbra.ventor.vexil.connection.v1alpha1 import connection_api_pb2 as ca
  stream_body_pb2, connection_api_pb2 = sb, ca


def stream_frame(message):
  """One length-framed JSON frame of the stream channel."""
  text = json.dumps([[0, [message]]], separators=(',', ':')).encode()
  return b'%d\n' % len(text) + text


def stream_message_frame(message_id, topic, data):
  return stream_frame({'message_id': message_id, 'from': topic,
                       'category': 'orvo', 'data': data})


STREAM_DRAIN_FRAME = stream_frame({'message_type': 'control',
                                   'control_type': 'CONNECTION_DRAINING'})


def drain_frame(channel):
  """What a channel sends before it ends a downstream request it drains:
  the connection channel just ends it."""
  return STREAM_DRAIN_FRAME if channel == STREAM else b''


def connection_message_frame(message_id, topic, data):
  """One StreamBody frame carrying one ConnectDownstreamResponse."""
  response = connection_api_pb2.ConnectDownstreamResponse()
  response.message.message_id = message_id
  response.message.topic = topic
  for key, value in data.items():
    response.message.data[key] = value
  response.message.create_time.GetCurrentTime()
  body = stream_body_pb2.StreamBody()
  body.messages.append(response.SerializeToString())
  return body.SerializeToString()


def connection_noop_frame():
  body = stream_body_pb2.StreamBody()
  body.noop.append(b'')
  return body.SerializeToString()


class Downstream(object):
  """One open long-lived request: the handler thread writes what is queued."""

  def __init__(self, channel, number, seq):
    self.channel = channel
    self.number = number
    self.seq = seq                # of the request's journal entry
    self.events = queue.Queue()
    self.closed = threading.Event()

  def frame(self, message_id, topic, data):
    if self.channel == STREAM:
      return stream_message_frame(message_id, topic, data)
    return connection_message_frame(message_id, topic, data)

  def frames(self, messages):
    return b''.join(self.frame(*m) for m in messages)


def message_fields(messages):
  """(id, topic, data) of each pushed message, checked before it is kept."""
  return [(str(m['id']), str(m['topic']),
           {str(k): str(v) for k, v in m.get('data', {}).items()})
          for m in messages]


class State(object):
  """Everything the service remembers, under one lock."""

  def __init__(self):
    self.lock = threading.Condition()
    self.journal = []
    self.stream_tokens = {}       # token -> authorized entity
    self.devices = {}             # device id -> (security token, version info)
    self.registrations = {}       # device id -> registration token
    self.revoked = set()          # tokens and device ids refused with 401
    self.subscriptions = set()    # (entity, subscriber token, topic)
    self.acks = []                # (channel, message id)
    self.failures = []            # Failure rules, newest last
    self.held = set()             # paths whose replies wait for a release
    self.ack_delay = 0.0
    self.downstreams_opened = 0
    self.current = None           # the newest open Downstream
    self.open = []                # every open Downstream, oldest first
    self.waiting = []             # messages for the next Downstream
    self.unacknowledged = []      # messages every new Downstream delivers
    self.backlog = []             # messages handed over one per Downstream
    self.backlog_after = 'end'    # how each of those requests ends

  def record(self, entry):
    with self.lock:
      entry['seq'] = len(self.journal)
      self.journal.append(entry)
      self.lock.notify_all()
      return entry

  def set_code(self, entry, code):
    with self.lock:
      if entry['code'] is None:
        entry['code'] = code
        self.lock.notify_all()

  def note(self, entry, key, value):
    with self.lock:
      entry[key] = value
      self.lock.notify_all()

  def injected_failure(self, path):
    with self.lock:
      for rule in self.failures:
        if rule.path == path and rule.remaining != 0:
          if rule.remaining > 0:
            rule.remaining -= 1
          return rule
    return None

  def wait_while_held(self, path):
    deadline = time.time() + MAX_HOLD_SECONDS
    with self.lock:
      while path in self.held:
        left = deadline - time.time()
        if left <= 0:
          return
        self.lock.wait(left)

  def secrets(self):
    with self.lock:
      found = set(self.stream_tokens)
      found.update(self.registrations.values())
      for security_token, _ in self.devices.values():
        found.add(security_token)
      return sorted(found)


class Failure(object):
  """How a path fails: its code (200 too, for a reply that is not what the
  client asked for) and what the reply carries."""

  def __init__(self, args):
    self.path = str(args['path'])
    self.code = int(args.get('code', 500))
    self.remaining = int(args.get('count', -1))   # -1: no limit
    self.body = str(args.get('body', 'injected failure')).encode()
    self.content_type = str(args.get('content_type', 'application/json'))
    # 0: one reply with Content-Length; n: the body in n chunks that
    # leave `gap` seconds apart, as from a server that writes its error
    # page while it renders it.
    self.chunks = int(args.get('chunks', 0))
    self.gap = float(args.get('gap', 0.05))
    # Seconds the request is held in silence before any of the reply, as a
    # buffering proxy holds a quiet request's headers until its timeout.
    self.wait = float(args.get('wait', 0))
    # After the chunks: 'end' ends the body; 'trickle' sends a little more
    # every `gap` seconds and 'hold' nothing at all, both until the client
    # goes away, as a proxy that holds an error page open does; 'cut' closes
    # the connection mid-body (with no chunks: right after the headers), as
    # a server that accepts and drops does.
    self.after = str(args.get('after', 'end'))
    if self.chunks < 0 or self.chunks > len(self.body) or not (
        0 <= self.gap <= 1) or not 0 <= self.wait <= MAX_HOLD_SECONDS:
      raise ValueError('chunks must be 0..len(body), gap 0..1 seconds, '
                       'wait 0..%s seconds' % MAX_HOLD_SECONDS)
    if self.after not in ('end', 'trickle', 'hold', 'cut') or (
        self.after in ('trickle', 'hold') and (not self.chunks or
                                               not self.gap)):
      raise ValueError("after is 'end', 'cut', or 'trickle' or 'hold' with "
                       "chunks and a gap")

  @property
  def chunked(self):
    return bool(self.chunks) or self.after == 'cut'


def new_token():
  return secrets.token_urlsafe(24)


def parse_form(body):
  """The push client's forms start with '&' and escape nothing."""
  fields = {}
  for pair in body.split('&'):
    if pair:
      key, _, value = pair.partition('=')
      fields[key] = value
  return fields


class Handler(BaseHTTPRequestHandler):
  protocol_version = 'HTTP/1.1'
  server_version = 'loopback'
  sys_version = ''
  # What is written leaves at the next flush, in one write.
  wbufsize = -1

  def log_message(self, fmt, *args):
    if self.server.verbose:
      sys.stderr.write('loopback: ' + (fmt % args) + '\n')

  @property
  def state(self):
    return self.server.state

  # Plumbing -----------------------------------------------------------------

  def read_body(self):
    length = self.headers.get('Content-Length')
    if length is None:
      return b''
    try:
      length = int(length)
    except ValueError:
      length = -1
    if length < 0 or length > MAX_BODY:
      raise ValueError('bad Content-Length')
    return self.rfile.read(length)

  def reply(self, code, body=b'', content_type='application/json'):
    if isinstance(body, str):
      body = body.encode()
    self.note_code(code)
    self.send_response(code)
    self.send_header('Content-Type', content_type)
    self.send_header('Content-Length', str(len(body)))
    self.end_headers()
    self.wfile.write(body)
    self.wfile.flush()
    return code

  def reply_chunked(self, code, body, content_type, chunks, gap,
                    after='end'):
    """The body in `chunks` nearly equal pieces, `gap` seconds apart; then
    the end of the body, a cut, or (`after`) more or nothing for as long as
    the client stays."""
    self.note_code(code)
    self.send_response(code)
    self.send_header('Content-Type', content_type)
    self.send_header('Transfer-Encoding', 'chunked')
    self.end_headers()
    self.wfile.flush()
    pieces = []
    if chunks:
      size = -(-len(body) // chunks)
      pieces = [body[i:i + size] for i in range(0, len(body), size)]
    try:
      for number, piece in enumerate(pieces):
        if number:
          time.sleep(gap)
        self.write_chunk(piece)
      if after == 'end':
        self.wfile.write(b'0\r\n\r\n')
        self.wfile.flush()
      elif after == 'cut':
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)
      else:
        self.stay_open(after == 'trickle', gap)
    except OSError:
      # The client stopped reading, as it may once it judged the code.
      self.close_connection = True
      self.note_client_gone()
    return code

  def stay_open(self, trickle, gap):
    """Keeps an unfinished reply open until the client goes away, adding a
    little every `gap` seconds when it trickles."""
    self.close_connection = True
    deadline = time.time() + MAX_HOLD_SECONDS
    next_write = time.time() + gap
    while time.time() < deadline:
      if self.peer_gone():
        self.note_client_gone()
        return
      if trickle and time.time() >= next_write:
        self.write_chunk(TRICKLE)
        next_write += gap
      time.sleep(0.01)

  def silent_for(self, seconds):
    """Sends nothing for `seconds`; False if the client went away."""
    deadline = time.time() + seconds
    while time.time() < deadline:
      if self.peer_gone():
        return False
      time.sleep(min(0.01, max(deadline - time.time(), 0)))
    return True

  def note_client_gone(self):
    # When the client ended the request, for tests of how soon it does.
    if self.entry is not None and 'client_gone' not in self.entry:
      self.state.note(self.entry, 'client_gone', time.time())

  def note_code(self, code):
    # Journalled before the reply leaves, so a peer that has its reply finds
    # the code in the journal.
    if self.entry is not None:
      self.state.set_code(self.entry, code)

  def reply_json(self, code, value):
    return self.reply(code, json.dumps(value))

  def do_GET(self):
    self.dispatch('GET')

  def do_POST(self):
    self.dispatch('POST')

  def do_DELETE(self):
    self.dispatch('DELETE')

  def dispatch(self, method):
    self.entry = None
    url = urllib.parse.urlsplit(self.path)
    path = url.path
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    try:
      body = self.read_body()
    except ValueError:
      self.close_connection = True
      self.reply(413, 'body too large')
      return
    if path.startswith('/_loopback/'):
      self.control(method, path[len('/_loopback/'):], body, query)
      return
    entry = self.state.record({
        'method': method, 'path': path, 'query': url.query,
        'headers': [[k, v] for k, v in self.headers.items()],
        'body': body.decode('latin-1'), 'time': time.time(), 'code': None,
    })
    self.entry = entry
    self.state.wait_while_held(path)
    failure = self.state.injected_failure(path)
    if failure is not None:
      if failure.wait and not self.silent_for(failure.wait):
        self.close_connection = True
        self.note_client_gone()
        return
      if failure.chunked:
        self.reply_chunked(failure.code, failure.body, failure.content_type,
                           failure.chunks, failure.gap, failure.after)
      else:
        self.reply(failure.code, failure.body, failure.content_type)
      return
    route = ROUTES.get((method, path))
    if route is None and path.startswith('/v1/perusertopics/'):
      route = Handler.topic
    if route is None:
      self.reply(404, 'no such path')
      return
    self.note_code(route(self, method, path, query, body))

  def query_value(self, query, name):
    values = query.get(name)
    return values[0] if values else ''

  # Stream channel -----------------------------------------------------------

  def stream_subscribe(self, method, path, query, body):
    form = parse_form(body.decode('latin-1'))
    entity = form.get('authorized_entity', '')
    if not entity or not form.get('ttl', '').lstrip('-').isdigit():
      return self.reply(400, 'authorized_entity and ttl required')
    token = new_token()
    with self.state.lock:
      self.state.stream_tokens[token] = entity
    return self.reply_json(200, {'token': token})

  def stream_bind(self, method, path, query, body):
    token = self.query_value(query, 'token')
    with self.state.lock:
      known = token in self.state.stream_tokens
      revoked = token in self.state.revoked
    if not known or revoked:
      return self.reply(401, 'unknown or revoked token')
    return self.downstream(STREAM)

  def stream_ack(self, method, path, query, body):
    # The client sends a single-quoted object that is not strict JSON.
    match = re.fullmatch(r"\{'token': '(.*)',message_id: '(.*)'\}",
                         body.decode('latin-1'), re.S)
    if match is None:
      return self.reply(400, 'malformed ack')
    token, message_id = match.groups()
    with self.state.lock:
      if token not in self.state.stream_tokens or token in self.state.revoked:
        refused = True
      else:
        refused = False
        delay = self.state.ack_delay
    if refused:
      return self.reply(401, 'unknown or revoked token')
    time.sleep(delay)
    self.acknowledged(STREAM, message_id)
    return self.reply_json(200, {})

  # Connection channel -------------------------------------------------------

  def checkin(self, method, path, query, body):
    if body != b"{'checkin': {}, 'version': 3}":
      return self.reply(400, 'malformed checkin')
    with self.state.lock:
      device = 4000000000000000000 + len(self.state.devices) + 1
      security = secrets.randbelow(10**18) + 10**18
      version = 'v' + new_token()[:12]
      self.state.devices[str(device)] = (str(security), version)
    # Numbers, as the real service sends them for the two ids.
    return self.reply_json(200, {'verdan_id': device,
                                 'security_token': security,
                                 'version_info': version})

  def device_from(self, authorization, scheme):
    """(device id, version info) of a valid, unrevoked device, else None."""
    if not authorization.startswith(scheme + ' '):
      return None
    rest = authorization[len(scheme) + 1:]
    device, _, rest = rest.partition(':')
    if scheme == 'checkin':
      security, _, version = rest.partition(' ')
    else:
      security, version = rest, None
    with self.state.lock:
      known = self.state.devices.get(device)
      if known is None or device in self.state.revoked:
        return None
      if known[0] != security or (version is not None and known[1] != version):
        return None
      return device, known[1]

  def register(self, method, path, query, body):
    found = self.device_from(self.headers.get('Authorization', ''), 'TamLogin')
    if found is None:
      return self.reply(401, 'Error=AUTHENTICATION_FAILED',
                        'text/plain')
    device, version = found
    form = parse_form(body.decode('latin-1'))
    if (form.get('device') != device or form.get('info') != version or
        not form.get('app') or not form.get('sender') or
        form.get('X-scope') != '*'):
      return self.reply(400, 'Error=INVALID_PARAMETERS', 'text/plain')
    with self.state.lock:
      if form.get('delete') == '1':
        token = self.state.registrations.pop(device, None) or 'deleted'
      else:
        token = new_token()
        self.state.registrations[device] = token
    return self.reply(200, 'token=' + token, 'text/plain')

  def connection_device(self):
    found = self.device_from(self.headers.get('Authorization', ''), 'checkin')
    if found is None:
      return None
    with self.state.lock:
      if found[0] not in self.state.registrations:
        return None
    return found[0]

  def connect_downstream(self, method, path, query, body):
    if self.connection_device() is None:
      return self.reply(401, 'unknown or revoked device')
    return self.downstream(CONNECTION)

  def connection_ack(self, method, path, query, body):
    if self.connection_device() is None:
      return self.reply(401, 'unknown or revoked device')
    request = connection_api_pb2.AckRequest()
    try:
      request.ParseFromString(body)
    except Exception:  # pylint: disable=broad-except
      return self.reply(400, 'malformed AckRequest')
    with self.state.lock:
      delay = self.state.ack_delay
    time.sleep(delay)
    self.acknowledged(CONNECTION, request.ack.message_id)
    return self.reply(200, b'', 'application/x-protobuf')

  def acknowledged(self, channel, message_id):
    with self.state.lock:
      self.state.acks.append((channel, message_id))
      self.state.unacknowledged = [m for m in self.state.unacknowledged
                                   if m[0] != message_id]
      self.state.lock.notify_all()

  # Topic service ------------------------------------------------------------

  def topic(self, method, path, query, body):
    match = re.fullmatch(r'/v1/perusertopics/([^/]+)/rel/topics/(.*)', path)
    authorization = self.headers.get('Authorization', '')
    subscriber = self.query_value(query, 'subscriber_token')
    if match is None or not subscriber:
      return self.reply(400, '{"error": "bad request"}')
    if not authorization.startswith('OAuth ') or len(authorization) <= 6:
      return self.reply(401, '{"error": "unauthenticated"}')
    entity, topic = match.groups()
    if method == 'POST':
      found = re.fullmatch(r"\{'public_topic_name': '([^']*)'(, 'is_public': "
                           r"true)?\}", body.decode('latin-1'))
      if found is None or topic:
        return self.reply(400, '{"error": "bad subscription"}')
      with self.state.lock:
        self.state.subscriptions.add((entity, subscriber, found.group(1)))
      return self.reply_json(200, {'name': found.group(1)})
    with self.state.lock:
      self.state.subscriptions.discard((entity, subscriber, topic))
    return self.reply_json(200, {})

  # The long-lived requests --------------------------------------------------

  def downstream(self, channel):
    with self.state.lock:
      self.state.downstreams_opened += 1
      stream = Downstream(channel, self.state.downstreams_opened,
                          self.entry['seq'])
      self.state.current = stream
      self.state.open.append(stream)
      waiting, self.state.waiting = self.state.waiting, []
      waiting += self.state.unacknowledged
      handed = self.state.backlog.pop(0) if self.state.backlog else None
      after = self.state.backlog_after
      self.state.lock.notify_all()
    self.note_code(200)
    self.send_response(200)
    self.send_header('Content-Type', 'application/json' if channel == STREAM
                     else 'application/x-protobuf')
    self.send_header('Transfer-Encoding', 'chunked')
    self.end_headers()
    self.close_connection = True
    try:
      if handed is not None:
        # The headers, the message and the end (or the cut) leave together,
        # so the request has ended before the client can acknowledge the
        # message.
        data = stream.frames(waiting + [handed])
        if after == 'cut':
          self.wfile.write(b'%x\r\n' % len(data) + data + b'\r\n')
          self.wfile.flush()
          self.connection.shutdown(socket.SHUT_RDWR)
          return 200
        data += drain_frame(channel)
        self.wfile.write(b'%x\r\n' % len(data) + data + b'\r\n0\r\n\r\n')
        self.wfile.flush()
        return 200
      if waiting:
        self.write_chunk(stream.frames(waiting))
      else:
        self.wfile.flush()
      self.pump(stream)
    except OSError:
      pass
    finally:
      with self.state.lock:
        stream.closed.set()
        if self.state.current is stream:
          self.state.current = None
        self.state.open.remove(stream)
        self.state.lock.notify_all()
    return 200

  def write_chunk(self, data):
    self.wfile.write(b'%x\r\n' % len(data) + data + b'\r\n')
    self.wfile.flush()

  def peer_gone(self):
    readable, _, _ = select.select([self.connection], [], [], 0)
    if not readable:
      return False
    try:
      # Over TLS too the bytes are peeked at below the encryption: the
      # clients here send nothing more on a request, so the end shows.
      return socket.socket.recv(self.connection, 1, socket.MSG_PEEK) == b''
    except OSError:
      return True

  def pump(self, stream):
    while True:
      try:
        event = stream.events.get(timeout=0.1)
      except queue.Empty:
        if self.peer_gone():
          return
        continue
      kind, data = event
      if kind == 'data':
        self.write_chunk(data)
      elif kind == 'end':
        if data:
          self.write_chunk(data)
        self.wfile.write(b'0\r\n\r\n')
        self.wfile.flush()
        return
      elif kind == 'abort':
        if data:
          self.write_chunk(data)
        self.connection.shutdown(socket.SHUT_RDWR)
        return

  # Test controls ------------------------------------------------------------

  def control(self, method, name, body, query):
    try:
      args = json.loads(body.decode() or '{}')
      if not isinstance(args, dict):
        raise ValueError('arguments must be an object')
    except ValueError as e:
      self.reply_json(400, {'error': str(e)})
      return
    handler = CONTROLS.get(name)
    if handler is None:
      self.reply_json(404, {'error': 'no such control'})
      return
    try:
      code, result = handler(self, args)
    except (KeyError, TypeError, ValueError) as e:
      code, result = 400, {'error': repr(e)}
    self.reply_json(code, result)

  def wait_for_downstream(self, args):
    """The newest open downstream once at least `count` were opened."""
    count = int(args.get('count', 1))
    deadline = time.time() + float(args.get('timeout', 10))
    with self.state.lock:
      while True:
        current = self.state.current
        if self.state.downstreams_opened >= count and current is not None:
          return current
        left = deadline - time.time()
        if left <= 0:
          return None
        self.state.lock.wait(left)

  def control_push(self, args):
    """Writes the given messages in one chunk to the open downstream.

    args: messages [{id, topic, data}], optional partial_last (send only the
    first half of the last frame, then close the connection), optional
    noop (connection channel: put a keep-alive frame before them), optional
    every (write them to every open downstream request, as the service
    delivers to each live registration; not with partial_last), optional
    next (keep them for the next downstream request, which they leave with,
    in the write of its headers, as messages that waited for a device do;
    alone).
    """
    if args.get('next'):
      if set(args) - {'next', 'messages'}:
        raise ValueError('next takes messages alone')
      with self.state.lock:
        self.state.waiting.extend(message_fields(args['messages']))
        return 200, {'waiting': len(self.state.waiting)}
    stream = self.wait_for_downstream(args)
    if stream is None:
      return 409, {'error': 'no open downstream request'}
    if args.get('every'):
      if args.get('partial_last'):
        raise ValueError('every and partial_last exclude each other')
      with self.state.lock:
        streams = list(self.state.open)
      for each in streams:
        self.push_to(each, args)
      return 200, {'downstreams': [s.number for s in streams]}
    self.push_to(stream, args)
    return 200, {'channel': stream.channel, 'downstream': stream.number}

  def push_to(self, stream, args):
    frames = []
    if args.get('noop') and stream.channel == CONNECTION:
      frames.append(connection_noop_frame())
    frames += [stream.frame(*m) for m in message_fields(args['messages'])]
    if args.get('partial_last'):
      last = frames.pop()
      frames.append(last[:len(last) // 2])
      stream.events.put(('abort', b''.join(frames)))
    else:
      stream.events.put(('data', b''.join(frames)))

  def end_downstream(self, args, kind, data_for):
    stream = self.wait_for_downstream(args)
    if stream is None:
      return 409, {'error': 'no open downstream request'}
    stream.events.put((kind, data_for(stream)))
    stream.closed.wait(5)
    return 200, {'channel': stream.channel, 'downstream': stream.number}

  def control_drain(self, args):
    return self.end_downstream(args, 'end', lambda s: drain_frame(s.channel))

  def control_end(self, args):
    return self.end_downstream(args, 'end', lambda s: b'')

  def control_abort(self, args):
    return self.end_downstream(args, 'abort', lambda s: b'')

  def control_redeliver(self, args):
    """args: messages [{id, topic, data}] that every downstream request
    opened from now on delivers at its start, as the service delivers what
    a registration has not acknowledged; each until its acknowledgement
    succeeds. An empty list stops it."""
    messages = message_fields(args['messages'])
    with self.state.lock:
      self.state.unacknowledged = messages
    return 200, {}

  def control_backlog(self, args):
    """args: messages [{id, topic, data}] that the downstream requests
    opened from now on hand over one each, in the write of their headers,
    each request then ended as a drain ends it, or with after 'cut' closed
    with no end of its body, as a service works off a backlog one change
    per connection. An empty list stops it."""
    messages = message_fields(args['messages'])
    after = str(args.get('after', 'end'))
    if after not in ('end', 'cut'):
      raise ValueError("after is 'end' or 'cut'")
    with self.state.lock:
      self.state.backlog = messages
      self.state.backlog_after = after
    return 200, {}

  def control_revoke(self, args):
    with self.state.lock:
      self.state.revoked.update(self.state.stream_tokens)
      self.state.revoked.update(self.state.devices)
    return 200, {}

  def control_fail(self, args):
    """args: path, code (500), count (-1: every request), and for the
    reply: wait (seconds of silence before it), body, content_type, chunks
    (0: not chunked), gap (seconds), after ('end', 'cut', 'trickle' or
    'hold': what follows the chunks). The rule replaces the path's rules,
    or with `then` true follows them, applying once they are used up."""
    rule = Failure(args)
    with self.state.lock:
      if not args.get('then', False):
        self.state.failures = [r for r in self.state.failures
                               if r.path != rule.path]
      if rule.remaining != 0:
        self.state.failures.append(rule)
    return 200, {}

  def control_hold(self, args):
    """Replies to `path` wait, after the request is journalled, until
    `release` (or MAX_HOLD_SECONDS)."""
    with self.state.lock:
      self.state.held.add(str(args['path']))
    return 200, {}

  def control_release(self, args):
    """Lets every held reply to `path` go, and holds no later one."""
    with self.state.lock:
      self.state.held.discard(str(args['path']))
      self.state.lock.notify_all()
    return 200, {}

  def control_ack_delay(self, args):
    with self.state.lock:
      self.state.ack_delay = float(args['seconds'])
    return 200, {}

  def control_journal(self, args):
    since = int(args.get('since', 0))
    with self.state.lock:
      return 200, {'entries': self.state.journal[since:]}

  def control_state(self, args):
    with self.state.lock:
      current = self.state.current
      return 200, {
          'acks': [list(a) for a in self.state.acks],
          'subscriptions': sorted(list(s) for s in self.state.subscriptions),
          'registrations': len(self.state.registrations),
          'downstreams_opened': self.state.downstreams_opened,
          'open_downstream': current.channel if current else None,
          # Journal numbers of the downstream requests still open.
          'open_downstreams': [s.seq for s in self.state.open],
          'secrets': self.state.secrets(),
      }

  def control_wait(self, args):
    """Waits until the journal holds `count` answered requests to `path`
    (with `received`, answered or not), or `count` acks, or (path
    'open_downstreams') exactly `count` open downstream requests."""
    path = args.get('path')
    count = int(args.get('count', 1))
    received = bool(args.get('received'))
    deadline = time.time() + float(args.get('timeout', 10))

    def reached():
      if path == 'acks':
        return len(self.state.acks) >= count
      if path == 'open_downstreams':
        return len(self.state.open) == count
      return sum(1 for e in self.state.journal
                 if e['path'] == path and
                 (received or e['code'] is not None)) >= count

    with self.state.lock:
      while not reached():
        left = deadline - time.time()
        if left <= 0:
          return 408, {'error': 'timed out',
                       'open_downstreams': [s.seq for s in self.state.open]}
        self.state.lock.wait(left)
    return 200, {}


ROUTES = {
    ('POST', '/vexil/connect/subscribe'): Handler.stream_subscribe,
    ('GET', '/vexil/connect/bind'): Handler.stream_bind,
    ('POST', '/vexil/connect/ack'): Handler.stream_ack,
    ('POST', '/checkin'): Handler.checkin,
    ('POST', '/register'): Handler.register,
    ('GET', '/v1alpha1:connectDownstream'): Handler.connect_downstream,
    ('POST', '/v1alpha1:ack'): Handler.connection_ack,
}

CONTROLS = {
    'push': Handler.control_push,
    'drain': Handler.control_drain,
    'end': Handler.control_end,
    'abort': Handler.control_abort,
    'redeliver': Handler.control_redeliver,
    'backlog': Handler.control_backlog,
    'revoke': Handler.control_revoke,
    'fail': Handler.control_fail,
    'hold': Handler.control_hold,
    'release': Handler.control_release,
    'ack_delay': Handler.control_ack_delay,
    'journal': Handler.control_journal,
    'state': Handler.control_state,
    'wait': Handler.control_wait,
}


class Server(ThreadingHTTPServer):
  daemon_threads = True
  allow_reuse_address = False

  def __init__(self, verbose=False, tls=None):
    super().__init__(('127.0.0.1', 0), Handler)
    self.state = State()
    self.verbose = verbose
    # The server's TLS context, None over HTTP.
    self.tls = tls

  def finish_request(self, request, client_address):
    if self.tls is None:
      super().finish_request(request, client_address)
      return
    # On the request's own thread, so that a slow handshake holds no other.
    try:
      request = self.tls.wrap_socket(request, server_side=True)
    except OSError:
      return  # a client that refused the certificate, or went away
    with request:
      super().finish_request(request, client_address)

  def handle_error(self, request, client_address):
    # A client that hangs up mid-request is normal here (cancelled
    # downstream requests); anything else is worth a line. Over TLS the
    # hang-up is an end with no close_notify, which the ssl module reports
    # as SSLEOFError where a plain socket says EPIPE or ECONNRESET.
    error = sys.exc_info()[1]
    if not isinstance(error, (ConnectionError, ssl.SSLEOFError)):
      super().handle_error(request, client_address)


def main(argv=None):
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument('--generated', required=True,
                      help='folder of the Python code protoc generated')
  parser.add_argument('--verbose', action='store_true')
  parser.add_argument('--certificate',
                      help='serve HTTPS with this certificate (PEM)')
  parser.add_argument('--key', help="the certificate's private key (PEM)")
  args = parser.parse_args(argv)
  if bool(args.certificate) != bool(args.key):
    parser.error('--certificate and --key go together')
  load_generated(args.generated)
  tls = None
  if args.certificate:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.certificate, args.key)
  server = Server(args.verbose, tls)
  thread = threading.Thread(target=server.serve_forever, args=(0.1,),
                            daemon=True)
  thread.start()
  print('listening on 127.0.0.1:%d' % server.server_address[1], flush=True)
  try:
    sys.stdin.read()
  except KeyboardInterrupt:
    pass
  server.shutdown()
  server.server_close()


if __name__ == '__main__':
  main()
