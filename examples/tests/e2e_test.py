"""End to end: the reference host (this interpreter, Python 2.7) drives the
module over real sockets against the loopback messaging service (a Python 3
child process), for both channels.

Run as `e2e_test.py StreamChannelTest` or `e2e_test.py ConnectionChannelTest`
(and the demo's steps over HTTPS as `e2e_test.py StreamChannelHttpsTest` or
`e2e_test.py ConnectionChannelHttpsTest`; a far network path, over HTTP or
HTTPS, as `e2e_test.py StreamFarPathTest` and the like; starts from saved
credentials whose connections the service answers without proving them as
`e2e_test.py StreamAnsweredEndTest` and `ConnectionAnsweredEndTest`; a
backlog worked off after an outage as `e2e_test.py StreamLateProofTest` and
`ConnectionLateProofTest`) with the module and examples/host on PYTHONPATH,
and ORVO_GENERATED_PY set.
"""

import itertools
import logging
import os
import Queue
import thread
import threading
import time
import traceback
import unittest
import urlparse

from greenlet_host import GreenletHost
from loopback import hold_descriptors
from loopback import Loopback
from loopback import LoopbackError
from loopback import start_child
from loopback import stop_child
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status
from orvo.invalidations.zorn import ZornAuthData
from orvo_host import default_options
from orvo_host import Host
from orvo_host import HttpMethod
from orvo_host import LogProvider
from orvo_host import SHORT_REQUEST_SECONDS

WAIT = 15.0
ACCESS_TOKEN = 'ya29.loopback-access-token-0123456789'

STREAM_DOWNSTREAM = '/vexil/connect/bind'
CONNECTION_DOWNSTREAM = '/v1alpha1:connectDownstream'


class RecordingProvider(LogProvider):
  """Keeps every line the module logs, besides forwarding it."""

  def __init__(self):
    LogProvider.__init__(self)
    self.lines = []

  def Log(self, log_level, line):
    if line is not None:
      self.lines.append(line)
    LogProvider.Log(self, log_level, line)


class HostErrors(logging.Handler):
  """Keeps what the reference host logs of its own failures."""

  def __init__(self):
    logging.Handler.__init__(self, logging.ERROR)
    self.text = ''

  def emit(self, record):
    self.text += self.format(record) + '\n'


class TimedDelegate(object):
  """A request's delegate as the host calls it, noting in `record` the code
  the module hears first ('code'), when it hears of its 200 ('up', the
  first) and of its end ('end'): by these moments alone can the module
  judge a connection, and time its quick exchanges."""

  def __init__(self, delegate, record):
    self._delegate = delegate
    self._record = record

  def __getattr__(self, name):
    return getattr(self._delegate, name)

  def OnResponseCodeReceived(self, code):
    self._record.setdefault('code', code)
    if code == 200:
      self._record.setdefault('up', time.time())
    self._delegate.OnResponseCodeReceived(code)

  def OnResponseComplete(self, status):
    self._record['end'] = time.time()
    self._delegate.OnResponseComplete(status)


class Session(object):
  """One host with a manager, and the events its callbacks report. Its
  services are at `base_uri` (the service's own by default). `requests`
  holds, per request the module gave the host, its path, whether it is a
  downstream request, when the host was given it ('sent') and, through a
  TimedDelegate, when the host told the module of its 200 and of its end."""

  def __init__(self, service, channel, online=True,
               short_request_seconds=SHORT_REQUEST_SECONDS, base_uri=None,
               **options):
    self.provider = RecordingProvider()
    self.options = default_options(base_uri or service.base_uri, channel,
                                   **options)
    self.host = Host(self.options, online=online, provider=self.provider,
                     short_request_seconds=short_request_seconds,
                     ca_file=service.ca_file)
    self.events = Queue.Queue()
    self.requests = []
    client = self.host.client
    execute = client.Execute

    def timed_execute(request_context, delegate):
      if delegate is not None:
        record = {'path': urlparse.urlsplit(request_context.url).path,
                  'downstream': request_context.http_method == HttpMethod.GET,
                  'sent': time.time()}
        self.requests.append(record)
        delegate = TimedDelegate(delegate, record)
      execute(request_context, delegate)

    # The module finds the host's override on the object itself.
    client.Execute = timed_execute

  def downstreams(self):
    return [r for r in self.requests if r['downstream']]

  def proved(self):
    """The indexes of the downstream requests that may have proved healthy
    by their time (could_prove)."""
    return set(i for i, record in enumerate(self.downstreams())
               if could_prove(record, self.options,
                              self.path_time(record.get('end'))))

  def path_time(self, before):
    """The time of the last quick exchange (a request not downstream) the
    service answered with 200 that ended before `before`, from the host's
    call to its end, as the host timed it; None if none had. The module's
    own time for the path then is at least this: the slowest of its recent
    answered quick exchanges, each one request, timed from a moment before
    the host's call to one after its end."""
    ended = [r for r in list(self.requests)
             if not r['downstream'] and r.get('code') == 200 and
             'end' in r and before is not None and r['end'] <= before]
    if not ended:
      return None
    last = max(ended, key=lambda r: r['end'])
    return last['end'] - last['sent']

  def wait_after(self, record, path):
    """The time from the end of request `record`, as the host told the
    module, to the next request to `path` the host was given: what the
    module waited after it; None until both are known."""
    if 'end' not in record:
      return None
    later = [r['sent'] for r in list(self.requests)
             if r['path'] == path and r['sent'] >= record['end']]
    return later[0] - record['end'] if later else None

  def waits(self, failing, following):
    """For each request to path `failing` that ended, in turn, what the
    module waited after it before its next request to path `following`
    (see wait_after)."""
    waits = []
    for failed in [r for r in list(self.requests)
                   if r['path'] == failing and 'end' in r]:
      wait = self.wait_after(failed, following)
      if wait is None:
        break
      waits.append(wait)
    return waits

  def start(self, auth_data=None, max_retries=-1):
    auth_data = auth_data if auth_data is not None else ZornAuthData()
    self.host.call(lambda: self.host.manager.Start(
        auth_data, max_retries, self._on_connection, self._on_notification,
        self._on_failure))

  def _on_connection(self, status, auth_data):
    self._check_thread()
    self.events.put(('connection', int(status), auth_data))

  def _on_notification(self, topic, change_log):
    self._check_thread()
    self.events.put(('notification', topic, change_log))

  def _on_failure(self, status):
    self._check_thread()
    self.events.put(('failure', int(status)))

  def _check_thread(self):
    # Every call the module makes into the host comes from the dispatcher.
    if not self.host.dispatcher.on_dispatcher():
      self.events.put(('wrong thread', threading.current_thread().name))

  def next_event(self, timeout=WAIT):
    try:
      return self.events.get(timeout=timeout)
    except Queue.Empty:
      raise AssertionError('no callback within %s seconds' % timeout)

  def expect(self, kind, timeout=WAIT):
    event = self.next_event(timeout)
    if event[0] != kind:
      raise AssertionError('expected a %s callback, got %r' % (kind, event))
    return event

  def expect_nothing(self, seconds):
    try:
      event = self.events.get(timeout=seconds)
    except Queue.Empty:
      return
    raise AssertionError('unexpected callback %r' % (event,))

  def events_within(self, seconds):
    """Every callback that arrives in the next `seconds`."""
    deadline = time.time() + seconds
    events = []
    while True:
      left = deadline - time.time()
      if left <= 0:
        return events
      try:
        events.append(self.events.get(timeout=left))
      except Queue.Empty:
        return events

  def notifications(self, count):
    return [self.expect('notification')[1:] for _ in range(count)]

  def received(self):
    """Every callback already received, without waiting."""
    events = []
    while True:
      try:
        events.append(self.events.get_nowait())
      except Queue.Empty:
        return events

  def close(self):
    self.host.close()


class GreenletSession(Session):
  """A session whose host runs on greenlets (greenlet_host), its requests
  not timed: a wrapper of Execute or of the delegate would stand between
  the host's frames and the module."""

  def __init__(self, service, channel, **options):  # pylint: disable=super-init-not-called
    self.provider = RecordingProvider()
    self.options = default_options(service.base_uri, channel, **options)
    self.host = GreenletHost(self.options, self.provider)
    self.events = Queue.Queue()
    self.requests = []

  def start(self, auth_data=None, max_retries=-1):
    # Start returns once the registration it performs inside Execute, and
    # what that starts in turn, are over: not waited for.
    auth_data = auth_data if auth_data is not None else ZornAuthData()
    self.host.dispatcher.post(lambda: self.host.manager.Start(
        auth_data, max_retries, self._on_connection, self._on_notification,
        self._on_failure))


def saved_copy(auth_data):
  """What a host stores and reads back: the two messages' encodings."""
  restored = ZornAuthData()
  assert restored.credentials.ParseFromString(
      auth_data.credentials.SerializeAsString())
  assert restored.token.ParseFromString(auth_data.token.SerializeAsString())
  return restored


def message(message_id, version, topic='Kesta'):
  return {'id': message_id, 'topic': topic, 'data': {'version': version}}


def described(event):
  """An event with its status by name, for readable failures."""
  if event[0] in ('connection', 'failure'):
    return (event[0], Status(event[1]).name)
  return event


def html_page(code, reason, paragraphs=1):
  return ('<!DOCTYPE html>\n<html><head><title>%d %s</title></head>\n'
          '<body><h1>%s</h1>\n%s</body></html>\n' %
          (code, reason, reason,
           '<p>The request could not be served; try again later.</p>\n' *
           paragraphs))


def json_error(code, text):
  return '{"error": {"code": %d, "message": "%s"}}' % (code, text)


# Error replies as servers send them: a page or a JSON object, chunked.
# The last is longer than any frame the readers would hold.
ERROR_REPLIES = [
    (401, 'text/html', html_page(401, 'Unauthorized'), Status.AUTH_ERROR),
    (401, 'application/json', json_error(401, 'The credentials were refused.'),
     Status.AUTH_ERROR),
    (503, 'text/html', html_page(503, 'Service Unavailable'),
     Status.TEMPORARILY_UNAVAILABLE),
    (503, 'application/json', json_error(503, 'The service is busy.'),
     Status.TEMPORARILY_UNAVAILABLE),
    (401, 'text/html', html_page(401, 'Unauthorized', 300), Status.AUTH_ERROR),
]

# Error pages leave in this many chunks, this many seconds apart: longer
# than the host's poll of a request's cancel flag, so that the host ends the
# request mid-page once the module asks, and the code's status must still
# be what is reported.
PAGE_CHUNKS = 3
PAGE_GAP = 0.12

# Refusals of the downstream request whose page never ends: the code, what
# follows the first part of the page, and the connection status the host
# hears first.
ENDLESS_REFUSALS = [
    (401, 'trickle', Status.AUTH_ERROR),
    (401, 'hold', Status.AUTH_ERROR),
    (503, 'trickle', Status.TEMPORARILY_UNAVAILABLE),
    (503, 'hold', Status.TEMPORARILY_UNAVAILABLE),
]

# Each refused request must be over, and the next one under way, well within
# this: the page would otherwise go on for the service's 30 s limit.
ENDLESS_BOUND = 2.0

# Downstream refusals that a service keeps up (a deny rule, a busy service):
# a label, the reply, and whether each one registers afresh.
PACED_REFUSALS = [
    ('429', {'code': 429, 'body': json_error(429, 'Too many requests.')},
     False),
    ('503', {'code': 503, 'body': html_page(503, 'Service Unavailable'),
             'content_type': 'text/html'}, False),
]

# Downstream replies that a misconfigured proxy, a deny rule or a
# maintenance page keeps up, each paced like a refusal above.
WRONG_REPLIES = [
    ('401', {'code': 401, 'body': html_page(401, 'Unauthorized'),
             'content_type': 'text/html'}, True),
    ('403', {'code': 403, 'body': html_page(403, 'Forbidden'),
             'content_type': 'text/html'}, True),
    ('404', {'code': 404, 'body': json_error(404, 'No such path.')}, True),
    ('200 with an empty body', {'code': 200, 'body': ''}, False),
    ('200 with a page', {'code': 200, 'content_type': 'text/html',
                         'body': html_page(200, 'Down for maintenance')},
     False),
    ('200 then cut', {'code': 200, 'body': '', 'after': 'cut'}, False),
    # Longer than any frame the readers hold, and then more for ever.
    ('200 with a page that never ends',
     {'code': 200, 'content_type': 'text/html', 'chunks': 1, 'gap': 0.05,
      'after': 'trickle', 'body': html_page(200, 'Down for maintenance', 300)},
     False),
]

# Short requests refused with a page longer than the module keeps of a short
# reply (64 KiB), which then never ends: the request (the first of a
# registration, or an acknowledgement), the code, and what follows the page.
ENDLESS_SHORT_REFUSALS = [
    ('registration', 503, 'hold'),
    ('registration', 503, 'trickle'),
    ('ack', 503, 'hold'),
    ('ack', 503, 'trickle'),
]
LONG_PAGE = html_page(503, 'Service Unavailable', 1600)

# The backoff the sessions start with (default_options), less a margin for
# the clock's grain.
FIRST_BACKOFF = 0.045

# The host's limit on a short reply, where a test sets it short.
SHORT_LIMIT = 0.5

# Where a test tells an attempt made at once from one made after the
# backoff, the backoff starts (and stays) this long, and "at once" (the
# module's own wait, by the host's timings) is well within it, whatever the
# load.
GUARD_BACKOFF = {'exponential_backoff_start_ms': 2000,
                 'exponential_backoff_limit_ms': 2000}
GUARD_DELAY = GUARD_BACKOFF['exponential_backoff_start_ms'] / 1000.0
AT_ONCE = GUARD_DELAY / 2

# A loop that the backoff must pace is watched for this many attempts, by
# which the delay has grown well past its start (2 to 4 s on an idle
# machine): a delay that never grew falls short of the rule's slowest
# growth by then, even where each attempt also waits for the host to end
# the connection before.
PACED_ATTEMPTS = 18

# A watched loop is given this long at most to make the attempts it is
# watched for, far longer than it takes on a loaded machine: only a loop
# that stopped runs into it.
WATCH_LIMIT = 60.0


def watch(reached, limit=WATCH_LIMIT):
  """Polls `reached` until it is true, or for `limit` seconds: whether it
  became true."""
  deadline = time.time() + limit
  while not reached():
    if time.time() > deadline:
      return False
    time.sleep(0.05)
  return True


def in_ms(seconds):
  """Figures for a message: seconds, or a list of them (None for one not
  known), in whole milliseconds."""
  if isinstance(seconds, (list, tuple)):
    return [in_ms(s) for s in seconds]
  return None if seconds is None else int(round(seconds * 1000))


# What the host's own dispatch may add to a wait of the module's on a
# loaded machine: its dispatcher's timer wakes up to 50 ms late, and the
# host's threads share one interpreter.
DISPATCH_NOISE = 0.15


def check(test, problems):
  """Fails `test` with every problem found, one a line."""
  if problems:
    test.fail('\n'.join(problems))


def late_problems(label, waits, most):
  """What is wrong with the module's `waits` (seconds, by the host's
  timings, see Session.wait_after; None for one that never ended), none of
  which may pass `most`: each that does, named with every figure judged."""
  late = [i + 1 for i, wait in enumerate(waits)
          if wait is None or wait > most]
  if not late:
    return []
  return ['%s: waits %s past %d ms (all %s ms)' % (
      label, ', '.join('#%d' % i for i in late), in_ms(most), in_ms(waits))]


def backoff_delays(options):
  """The delays (ms) of the backoff timer of `options` when each step
  follows the one before by exactly its delay: the quickest succession its
  rule allows, as a step taken less than a second after the one before
  grows the delay by only a fraction of the multiplier (a tenth at 100 ms
  apart), and never by less than 1 ms."""
  start = options.exponential_backoff_start_ms
  limit = options.exponential_backoff_limit_ms
  multiplier = options.exponential_backoff_multiplier
  current = 0
  while True:
    if current == 0:
      current = start
    else:
      increment = max((multiplier - 1) * current, 0)
      if current <= 999:
        increment //= max(1000 // current, 2)
      current = min(current + max(increment, 1), limit)
    yield current


# An attempt that follows the one before sooner than the backoff's delay
# by less than this is still taken as waiting for it: the clocks' grain.
CLOCK_GRAIN = 0.002


def delay_problems(label, gaps, proved=()):
  """What is wrong with the `gaps` (seconds) a loop that the backoff must
  pace leaves between its attempts, or between each failure and the next
  attempt: one shorter than the backoff's rule allows. Each failure steps
  the delay up at least one delay after the step before (the attempt
  between them waited for it), so whatever the load and the path, the
  delays are at least those of the rule's slowest succession
  (backoff_delays), which a storm soon falls short of. After an attempt
  whose index is in `proved`, which may have proved healthy (see
  could_prove), the next may follow at once, and the delays start over."""
  options = default_options(u'', ZornImplementationType.VEXIL_STREAM)
  delays = backoff_delays(options)
  short = []
  for i, gap in enumerate(gaps):
    if i in proved:
      delays = backoff_delays(options)
      continue
    least = next(delays)
    if gap < least / 1000.0 - CLOCK_GRAIN:
      short.append('%d: %d ms where the delay is at least %d' %
                   (i + 1, gap * 1000, least))
  if not short:
    return []
  return ['%s: %d of %d too short, the first %s (all %s ms, proved %r)' % (
      label, len(short), len(gaps), '; '.join(short[:3]),
      [int(g * 1000) for g in gaps[:40]], sorted(proved))]


def pacing_problems(label, times, proved=(), attempts=PACED_ATTEMPTS):
  """What is wrong with attempts made at `times` (seconds) by a loop that
  the backoff must pace, watched for `attempts`: fewer (the loop stopped),
  or one made sooner after the one before than the backoff allows
  (delay_problems)."""
  problems = []
  if len(times) < attempts:
    problems.append('%s: %d attempts where %d were watched for in %d s, the '
                    'loop stopped (at %s ms)' % (
                        label, len(times), attempts, WATCH_LIMIT,
                        in_ms([t - times[0] for t in times])))
  return problems + delay_problems(
      label, [later - earlier for earlier, later in zip(times, times[1:])],
      proved)


# A downstream request proves healthy by its time once held since its
# request at least this many times the path's own time (the slowest of the
# module's recent quick exchanges), and never less than the backoff's start
# delay; while the module knows no time of the path, at least the backoff's
# limit (HOLD_CAP at most). The host's timings are taken as proof this much
# short of it, as the module notes each event a moment after the host.
PATH_FACTOR = 4
HOLD_CAP = 10.0
JUDGED_SLACK = 0.02


def could_prove(record, options, path_time):
  """Whether a downstream request, by what the host told the module and
  when (a Session's request record), may have proved healthy by its time:
  a 200, then the end at least the backoff's start delay after it, or a
  hold since its request of at least the start delay and PATH_FACTOR times
  `path_time` (the least the module's time for the path can be, see
  Session.path_time; with none, the backoff's limit, HOLD_CAP at most).
  The time between the request and the 200 is the path's as much as the
  peer's: on its own it proves nothing."""
  if 'up' not in record or 'end' not in record:
    return False
  start = options.exponential_backoff_start_ms / 1000.0
  if path_time is None:
    held = min(options.exponential_backoff_limit_ms / 1000.0, HOLD_CAP)
  else:
    held = PATH_FACTOR * path_time
  return (record['end'] - record['up'] >= start - JUDGED_SLACK or
          record['end'] - record['sent'] >= max(start, held) - JUDGED_SLACK)


# The one assertion that a Restart during a registration may record.
RESTART_WHILE_REGISTERING = 'state_ != State::kInitializing'


class ChannelTests(object):
  """The same scenarios for each channel; subclasses set CHANNEL."""

  longMessage = True

  CHANNEL = None
  DOWNSTREAM = None
  ACK_PATH = None
  REGISTRATION_PATHS = None

  def setUp(self):
    self.service = Loopback()
    self.sessions = []
    # Conditions of module assertions a test provokes on purpose.
    self.allowed_assertions = set()

  def tearDown(self):
    for session in self.sessions:
      session.close()
      self.assertEqual(session.host.dispatcher.strays, [])
      # None of these runs breaks a rule the module checks, except where a
      # test allows one; each recorded assertion also logs its condition.
      failed = [line.split('Assertion failed: ', 1)[1].strip()
                for line in session.provider.lines
                if 'Assertion failed: ' in line]
      self.assertEqual(len(failed), len(session.host.metrics.assertions))
      self.assertEqual(
          [c for c in failed if c not in self.allowed_assertions], [])
    # Whatever happened, no secret of the run reached a log line.
    secrets = self.service.state()['secrets'] + [ACCESS_TOKEN]
    for session in self.sessions:
      for line in session.provider.lines:
        for secret in secrets:
          self.assertNotIn(secret, line)
    self.service.close()

  def session(self, **kwargs):
    session = Session(self.service, self.CHANNEL, **kwargs)
    self.sessions.append(session)
    return session

  def connected(self, **kwargs):
    session = self.session(**kwargs)
    session.start()
    _, status, auth_data = session.expect('connection')
    self.assertEqual(status, Status.SUCCESS)
    return session, auth_data

  def registrations(self):
    return sum(len(self.service.journal(p)) for p in self.REGISTRATION_PATHS)

  def wait_downstreams(self, count):
    self.service.control('wait', path=self.DOWNSTREAM, count=count,
                         timeout=WAIT)

  def connected_once(self, session):
    """Expects one connection callback, SUCCESS, and then exactly one
    open downstream request, made with the credentials it reported."""
    event = session.next_event()
    self.assertEqual(described(event[:2]), ('connection', 'SUCCESS'))
    later = session.events_within(0.3)
    try:
      # An ended request is seen to close within the service's poll.
      self.service.control('wait', path='open_downstreams', count=1,
                           timeout=3)
    except LoopbackError:
      pass
    opened = self.service.state()['open_downstreams']
    self.assertEqual(([described(e[:2]) for e in later], len(opened)),
                     ([], 1), 'later callbacks, open downstream requests')
    self.assertTrue(self.made_with(self.service.journal()[opened[0]],
                                   event[2]))
    return event[2]

  def delivered_once(self, session, message_id):
    """Pushes one change into every open downstream request: the host
    hears of it once, and it is acknowledged once."""
    acks = len(self.service.state()['acks'])
    self.service.control('push', every=True, messages=[
        message(message_id, '50')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 51)])
    session.expect_nothing(0.3)
    self.assertEqual(self.service.state()['acks'][acks:],
                     [[self.SERVICE_CHANNEL, message_id]])

  def requests_since(self, path, since, count):
    """The first `count` requests to `path` after journal entry `since`,
    once the service has received them."""
    deadline = time.time() + WAIT
    while True:
      found = [e for e in self.service.journal()[since:] if e['path'] == path]
      if len(found) >= count:
        return found[:count]
      self.assertLess(time.time(), deadline, 'no request to %s' % path)
      time.sleep(0.02)

  def watched_loop(self, session, path, since, max_retries=-1):
    """Starts `session` and watches it until the host was given
    PACED_ATTEMPTS requests to `path` (WATCH_LIMIT at most), and the
    service has them (journal entries after `since`): the callbacks it
    heard but connections, and the journal from `since` up to the last
    watched request to `path`."""
    session.start(max_retries=max_retries)
    if watch(lambda: len([r for r in list(session.requests)
                          if r['path'] == path]) >= PACED_ATTEMPTS):
      self.requests_since(path, since, PACED_ATTEMPTS)
    heard = [described(e) for e in session.received() if e[0] != 'connection']
    session.close()
    journal = self.service.journal()[since:]
    watched = [e for e in journal if e['path'] == path][:PACED_ATTEMPTS]
    if watched:
      journal = [e for e in journal if e['seq'] <= watched[-1]['seq']]
    return heard, journal

  def paced_loop(self, label, reply, registers_afresh):
    """A session whose downstream request gets `reply` every time, watched
    for PACED_ATTEMPTS downstream requests: what is wrong with the attempts
    it makes, and with the callbacks the host hears."""
    since = len(self.service.journal())
    self.service.control('fail', path=self.DOWNSTREAM, **reply)
    session = self.session()
    heard, journal = self.watched_loop(session, self.DOWNSTREAM, since)
    self.service.control('fail', path=self.DOWNSTREAM, count=0)
    problems = ['%s: heard %r' % (label, heard)] if heard else []
    # Each downstream request the host was given reached the service, in
    # turn: the n-th in the journal is the n-th the host timed.
    problems += pacing_problems(
        label + ', downstream',
        [e['time'] for e in journal if e['path'] == self.DOWNSTREAM],
        session.proved())
    for path in self.REGISTRATION_PATHS:
      times = [e['time'] for e in journal if e['path'] == path]
      if registers_afresh:
        # One registration before each downstream request.
        problems += pacing_problems('%s, %s' % (label, path), times)
      elif len(times) != 1:
        problems.append('%s: %d requests to %s' % (label, len(times), path))
    return problems

  def assert_paced(self, peers):
    # Every peer is watched, so that a failure shows them all.
    problems = []
    for label, reply, registers_afresh in peers:
      problems += self.paced_loop(label, reply, registers_afresh)
    if problems:
      self.fail('\n'.join(problems))

  def ended_refusal(self, path, code, since, case):
    """The first request to `path` after journal entry `since`, refused with
    `code`, once the service has seen the client end it (within its poll),
    which must come soon after; and the journal since `since`."""
    deadline = time.time() + ENDLESS_BOUND
    while True:
      journal = self.service.journal()[since:]
      refused = [e for e in journal if e['path'] == path][0]
      if 'client_gone' in refused or time.time() > deadline:
        break
      time.sleep(0.02)
    self.assertEqual(refused['code'], code, case)
    self.assertIn('client_gone', refused, case)
    self.assertLess(refused['client_gone'] - refused['time'], ENDLESS_BOUND,
                    case)
    return refused, journal

  def test_cold_start_then_restart_from_saved_credentials(self):
    session, auth_data = self.connected()
    self.assertTrue(auth_data.token.value())
    restored = saved_copy(auth_data)
    self.assertTrue(restored == auth_data)
    self.assertFalse(restored != auth_data)
    self.assertEqual(self.registrations(), len(self.REGISTRATION_PATHS))
    session.close()

    again = self.session()
    again.start(restored)
    _, status, reused = again.expect('connection')
    self.assertEqual(status, Status.SUCCESS)
    self.assertTrue(reused == restored)
    self.assertEqual(self.registrations(), len(self.REGISTRATION_PATHS))
    self.assertEqual(len(self.service.journal(self.DOWNSTREAM)), 2)
    self.service.control('push', count=2, messages=[message('r1', '9')])
    self.assertEqual(again.notifications(1), [(u'Kesta', 10)])

  def test_every_message_is_acknowledged_and_delivered_once(self):
    session, _ = self.connected()
    self.service.control('push', messages=[
        message('m1', '41'), message('m2', '-5', u'team-kesta-7')])
    self.assertEqual(session.notifications(2),
                     [(u'Kesta', 42), (u'team-kesta-7', -4)])
    # Slow acknowledgements: the first is in flight while the other two
    # queue, and the queue runs newest first.
    self.service.control('ack_delay', seconds=0.5)
    self.service.control('push', messages=[
        message('m3', '100'), message('m4', '200'), message('m5', '300')])
    self.assertEqual(session.notifications(3),
                     [(u'Kesta', 101), (u'Kesta', 301), (u'Kesta', 201)])
    acks = [a[1] for a in self.service.state()['acks']]
    self.assertEqual(acks, ['m1', 'm2', 'm3', 'm5', 'm4'])
    session.expect_nothing(0.3)

  def test_a_host_that_completes_requests_inside_execute_hears_all(self):
    # The host performs each request inside its Execute and completes it
    # from there, so the module starts the downstream request inside the
    # registration's completion, beneath the host's Execute: it must reach
    # that Execute, as must every request after each drain. With
    # max_retries 0, a single refusal would end the session.
    session = GreenletSession(self.service, self.CHANNEL)
    self.sessions.append(session)
    session.start(max_retries=0)
    self.assertEqual(described(session.next_event()[:2]),
                     ('connection', 'SUCCESS'))
    for i in range(3):
      self.service.control('push', messages=[message('g%d' % i, str(i))])
      self.assertEqual(session.notifications(1), [(u'Kesta', i + 1)])
      if i < 2:
        self.service.control('drain')
        self.requests_since(self.DOWNSTREAM, 0, i + 2)
    session.expect_nothing(0.3)
    client = session.host.client
    self.assertEqual((client.errors, session.host.dispatcher.errors), ([], []))
    self.assertIn(self.DOWNSTREAM, client.nested)
    # Only a greenlet inside Execute now keeps its depth: each task that
    # called it and ended would otherwise stay there for the client's life.
    def kept():
      depths = client._depth  # pylint: disable=protected-access
      return [(g.dead, depth) for g, depth in depths.items()
              if g.dead or not depth]
    self.assertEqual(session.host.dispatcher.call(kept), [])

  def test_a_call_while_the_host_performs_the_downstream_inline_ends_it(self):
    # The host on greenlets performs the downstream request inside its
    # Execute, for as long as the request lasts; a Restart, or a purge (a
    # logout), made from another greenlet meanwhile must have set the
    # request's cancel flag by the time it returns, so that the host's next
    # look at the flag ends the request (the service would hold it open for
    # as long as the client stays), and what was asked for follows.
    problems = []
    for call in ('Restart', 'PurgeAuthData'):
      since = len(self.service.journal())
      session = GreenletSession(self.service, self.CHANNEL)
      self.sessions.append(session)
      session.start(max_retries=0)
      _, status, first = session.expect('connection')
      self.assertEqual(status, Status.SUCCESS, call)
      self.requests_since(self.DOWNSTREAM, since, 1)
      client = session.host.client
      downstream = [r for r in client.performed if r['downstream']][0]
      made = {}

      def other_greenlet(call=call, session=session, first=first,
                         downstream=downstream, made=made):
        manager = session.host.manager
        if call == 'Restart':
          manager.Restart()
        else:
          manager.PurgeAuthData(
              first, 0, lambda s: session.events.put(('purge', int(s))))
        made['returned'] = time.time()
        made['looks'] = downstream['looks']
        made['unset'] = downstream['unset']

      session.host.dispatcher.post(other_greenlet)
      # Until the host ended the request, or looked at its flag three times
      # after the call returned and found it unset.
      watch(lambda: 'end' in downstream or (
          'unset' in made and downstream['unset'] - made['unset'] >= 3))
      if 'returned' not in made:
        problems.append('%s: the call never returned' % call)
        continue
      looks = downstream['looks'] - made['looks']
      unset = downstream['unset'] - made['unset']
      if 'end' not in downstream or unset:
        problems.append(
            '%s: the downstream request %s; the host looked at its cancel '
            'flag %d times after the call returned, finding it unset %d '
            'times' % (call, 'ended %d ms after the call returned' %
                       in_ms(downstream['end'] - made['returned'])
                       if 'end' in downstream else
                       'was still under way %d ms after the call returned' %
                       in_ms(time.time() - made['returned']),
                       looks, unset))
        continue
      self.assertEqual(downstream['status'], Status.CANCELLED, call)
      if call == 'Restart':
        _, status, second = session.expect('connection')
        self.assertEqual(status, Status.SUCCESS, call)
        self.assertTrue(second != first, call)
        registration = [r for r in client.performed
                        if r['path'] == self.REGISTRATION_PATHS[0]][-1]
        self.assertGreaterEqual(registration['sent'], downstream['end'])
        self.service.control('push', messages=[message('i1', '7')])
        self.assertEqual(session.notifications(1), [(u'Kesta', 8)])
      else:
        self.assertEqual(Status(session.expect('purge')[1]), Status.SUCCESS,
                         call)
        if self.CHANNEL == ZornImplementationType.VEXIL_CONNECTION:
          purge = [r for r in client.performed if r['path'] == '/register']
          self.assertEqual(len(purge), 2, call)
          self.assertGreaterEqual(purge[-1]['sent'], downstream['end'])
      session.expect_nothing(0.3)
      self.assertEqual(
          len([r for r in client.performed if r['downstream']]),
          2 if call == 'Restart' else 1, call)
      self.assertEqual((client.errors, session.host.dispatcher.errors),
                       ([], []), call)
    check(self, problems)

  def test_drain_reconnects_without_a_second_connection_callback(self):
    # A connection proves healthy by delivering a frame or by staying up for
    # the backoff's start delay (long here): a drain of one is followed by
    # the next downstream request at once. One drained before, right after
    # it connected, is reconnected too. The host hears of neither.
    for proof in (None, 'a frame', 'time'):
      since = len(self.service.journal())
      session, _ = self.connected(**(GUARD_BACKOFF if proof else {}))
      if proof == 'a frame':
        self.service.control('push', messages=[message('d0', '0')])
        self.assertEqual(session.notifications(1), [(u'Kesta', 1)])
      elif proof == 'time':
        time.sleep(1.25 * GUARD_DELAY)
      self.service.control('drain')
      self.requests_since(self.DOWNSTREAM, since, 2)
      if proof:
        check(self, late_problems(
            proof + ', the drained request', [session.wait_after(
                session.downstreams()[0], self.DOWNSTREAM)], AT_ONCE))
      self.service.control('push', messages=[message('d1', '1')])
      self.assertEqual(session.notifications(1), [(u'Kesta', 2)], proof)
      session.expect_nothing(0.3)
      self.assertEqual(
          len([e for e in self.service.journal()[since:]
               if e['path'] in self.REGISTRATION_PATHS]),
          len(self.REGISTRATION_PATHS), proof)
      session.close()

  def test_401_on_the_downstream_request_registers_afresh(self):
    # Credentials revoked while connected, or saved ones revoked since: the
    # first refusal re-registers. After a connection that proved healthy
    # (by a frame), and on credentials the host saved, it does so at once,
    # well within the backoff's start delay (long here).
    for case in (None, 'after a healthy connection', 'on saved credentials'):
      since = len(self.service.journal())
      if case == 'on saved credentials':
        earlier, first = self.connected()
        earlier.close()
        first = saved_copy(first)
        self.service.control('revoke')
        session = self.session(**GUARD_BACKOFF)
        session.start(first)
      else:
        session, first = self.connected(**(GUARD_BACKOFF if case else {}))
        if case:
          self.service.control('push', messages=[message('a0', '0')])
          self.assertEqual(session.notifications(1), [(u'Kesta', 1)])
        self.service.control('revoke')
        self.service.control('end')
      _, status, refused = session.expect('connection')
      self.assertEqual(status, Status.AUTH_ERROR, case)
      self.assertTrue(refused == first, case)
      _, status, second = session.expect('connection')
      self.assertEqual(status, Status.SUCCESS, case)
      self.assertTrue(second != first, case)
      journal = self.service.journal()[since:]
      self.assertEqual(
          len([e for e in journal if e['path'] in self.REGISTRATION_PATHS]),
          2 * len(self.REGISTRATION_PATHS), case)
      codes = [e['code'] for e in journal if e['path'] == self.DOWNSTREAM]
      self.assertEqual(codes, [200, 401, 200], case)
      if case:
        refusal = [r for r in session.downstreams() if r.get('code') == 401][0]
        check(self, late_problems(
            case + ', the refusal', [session.wait_after(
                refusal, self.REGISTRATION_PATHS[0])], AT_ONCE))
      self.service.control('push', messages=[message('a1', '5')])
      self.assertEqual(session.notifications(1), [(u'Kesta', 6)], case)
      self.assertIn((self.CHANNEL_NUMBER, 401),
                    session.host.network.http_errors, case)
      session.close()

  def test_a_service_that_keeps_refusing_is_paced(self):
    # Each attempt waits for the backoff, and the delay grows as the timer
    # allows, without end and without registering afresh.
    self.assert_paced(PACED_REFUSALS)

  def test_a_peer_that_keeps_answering_wrong_is_paced(self):
    # Refused as by a deny rule, answered 200 without a frame, cut, or
    # with a page that is not the protocol: each is paced like a refusal the
    # service keeps up, none is final, and refusals register afresh no
    # faster (a new device each time on the connection channel).
    self.assert_paced(WRONG_REPLIES)

  def test_restart_ends_the_connection_and_registers_afresh(self):
    session, first = self.connected()
    session.host.call(session.host.manager.Restart)
    # The open request is ended by the host through its cancel flag; that
    # end is not reported, the new connection is.
    _, status, second = session.expect('connection')
    self.assertEqual(status, Status.SUCCESS)
    self.assertTrue(second != first)
    self.assertEqual(self.registrations(), 2 * len(self.REGISTRATION_PATHS))
    self.service.control('push', count=2, messages=[message('s1', '3')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 4)])
    session.expect_nothing(0.3)

  def test_error_replies_with_a_chunked_body_are_judged_by_their_code(self):
    for number, (code, content_type, body, expected) in enumerate(
        ERROR_REPLIES):
      case = '%d %s, %d bytes' % (code, content_type, len(body))
      since = len(self.service.journal())
      self.service.control('fail', path=self.DOWNSTREAM, code=code, count=1,
                           body=body, content_type=content_type,
                           chunks=PAGE_CHUNKS, gap=PAGE_GAP)
      session = self.session()
      session.start()
      events = [session.next_event() for _ in range(2)]
      self.assertEqual([described(e[:2]) for e in events],
                       [('connection', Status(expected).name),
                        ('connection', 'SUCCESS')], case)
      first, second = events[0][2], events[1][2]
      journal = self.service.journal()[since:]
      self.assertEqual([e['code'] for e in journal
                        if e['path'] == self.DOWNSTREAM], [code, 200], case)
      registrations = len([e for e in journal
                           if e['path'] in self.REGISTRATION_PATHS])
      if expected == Status.AUTH_ERROR:
        # Registered afresh; the refused credentials are not used again.
        self.assertEqual(registrations, 2 * len(self.REGISTRATION_PATHS),
                         case)
        self.assertTrue(second != first, case)
      else:
        # Retried with the same credentials.
        self.assertEqual(registrations, len(self.REGISTRATION_PATHS), case)
        self.assertTrue(second == first, case)
      self.assertEqual(session.host.network.http_errors,
                       [(self.CHANNEL_NUMBER, code)], case)
      self.service.control('push', messages=[message('e%d' % number, '7')])
      self.assertEqual(session.notifications(1), [(u'Kesta', 8)], case)
      session.close()

  def test_refusals_whose_page_never_ends_are_ended_at_their_code(self):
    # A proxy that holds its error page open, or a page trickled out for
    # ever: the host ends the request as soon as the module asks, and the
    # manager registers afresh (401) or tries again after the backoff (503)
    # without waiting for an end that never comes.
    for code, after, heard in ENDLESS_REFUSALS:
      path = self.DOWNSTREAM
      case = '%s %d %s' % (path, code, after)
      since = len(self.service.journal())
      reason = 'Unauthorized' if code == 401 else 'Service Unavailable'
      self.service.control('fail', path=path, code=code, count=1,
                           body=html_page(code, reason),
                           content_type='text/html', chunks=2, gap=0.05,
                           after=after)
      session = self.session()
      session.start()
      expected = [('connection', Status(heard).name),
                  ('connection', 'SUCCESS')]
      events = [session.next_event(ENDLESS_BOUND * 2) for _ in expected]
      self.assertEqual([described(e[:2]) for e in events], expected, case)
      refused, journal = self.ended_refusal(path, code, since, case)
      # The next request: a fresh registration after a 401, the same
      # request again after a 503.
      following = [e for e in journal if e['seq'] > refused['seq']][0]
      self.assertEqual(following['path'],
                       self.REGISTRATION_PATHS[0] if code == 401 else path,
                       case)
      self.assertLess(following['time'] - refused['time'], ENDLESS_BOUND,
                      case)
      session.close()

  def test_short_refusals_whose_page_never_ends_are_retried(self):
    # The module ends the request once the page passes what it keeps of a
    # short reply, judges it by its code, and tries again after the first
    # backoff delay: a held registration would never connect, a held
    # acknowledgement would hold back every later change.
    self.assertGreater(len(LONG_PAGE), 80 * 1024)
    for where, code, after in ENDLESS_SHORT_REFUSALS:
      path = self.REGISTRATION_PATHS[0] if where == 'registration' else self.ACK
      case = '%s %d %s' % (path, code, after)
      if where == 'registration':
        session = self.session()
      else:
        session, _ = self.connected()
      since = len(self.service.journal())
      self.service.control('fail', path=path, code=code, count=1,
                           body=LONG_PAGE, content_type='text/html', chunks=2,
                           gap=0.05, after=after)
      if where == 'registration':
        session.start()
      else:
        # The refused acknowledgement drops its change and connects again.
        self.service.control('push', messages=[message('h1', '1')])
      event = session.next_event(ENDLESS_BOUND * 2)
      self.assertEqual(described(event[:2]), ('connection', 'SUCCESS'), case)
      refused, journal = self.ended_refusal(path, code, since, case)
      # The same registration request again, or the connection made again,
      # once the first backoff delay is over.
      again = path if where == 'registration' else self.DOWNSTREAM
      following = [e for e in journal
                   if e['seq'] > refused['seq'] and e['path'] == again][0]
      delay = following['time'] - refused['time']
      self.assertGreaterEqual(delay, FIRST_BACKOFF, case)
      self.assertLess(delay, ENDLESS_BOUND, case)
      session.close()

  def test_registration_refusals_held_open_end_at_the_hosts_limit(self):
    # The first request of a registration refused with a page that stays
    # under what the module keeps of a short reply and never ends: the host
    # ends it at its limit as a failed request, and the module registers
    # again after the backoff.
    path = self.REGISTRATION_PATHS[0]
    for after in ('hold', 'trickle'):
      case = '%s %s' % (path, after)
      since = len(self.service.journal())
      self.service.control('fail', path=path, code=503, count=1,
                           body=html_page(503, 'Service Unavailable'),
                           content_type='text/html', chunks=2, gap=0.05,
                           after=after)
      session = self.session(short_request_seconds=SHORT_LIMIT)
      session.start()
      event = session.next_event(SHORT_LIMIT + 2 * ENDLESS_BOUND)
      self.assertEqual(described(event[:2]), ('connection', 'SUCCESS'), case)
      refused, again = [e for e in self.service.journal()[since:]
                        if e['path'] == path][:2]
      self.assertEqual((refused['code'], again['code']), (503, 200), case)
      delay = again['time'] - refused['time']
      self.assertGreaterEqual(delay, SHORT_LIMIT, case)
      self.assertLess(delay, SHORT_LIMIT + ENDLESS_BOUND, case)
      self.assertIn('Zorn initialize failure: TEMPORARILY_UNAVAILABLE',
                    '\n'.join(session.provider.lines), case)
      session.expect_nothing(0.2)
      session.close()

  def test_restart_while_the_registration_reply_is_held_back(self):
    held = self.REGISTRATION_PATHS[-1]
    self.allowed_assertions.add(RESTART_WHILE_REGISTERING)
    self.service.control('hold', path=held)
    session = self.session()
    session.start()
    self.service.control('wait', path=held, received=True, timeout=WAIT)
    session.host.call(session.host.manager.Restart)
    self.service.control('release', path=held)
    # The registration the Restart overtook is never reported, nor connected.
    self.connected_once(session)
    self.assertEqual(self.registrations(), 2 * len(self.REGISTRATION_PATHS))
    self.delivered_once(session, 'h1')
    # A later Restart replaces that connection and leaves no orphan open.
    session.host.call(session.host.manager.Restart)
    self.connected_once(session)
    self.delivered_once(session, 'h2')

  def test_500_is_retried_with_backoff_until_max_retries(self):
    self.service.control('fail', path=self.DOWNSTREAM, code=500)
    session = self.session()
    session.start(max_retries=2)
    for _ in range(3):
      _, status, _ = session.expect('connection')
      self.assertEqual(status, Status.TEMPORARILY_UNAVAILABLE)
    self.assertEqual(session.expect('failure')[1],
                     Status.TEMPORARILY_UNAVAILABLE)
    session.expect_nothing(0.5)
    times = [e['time'] for e in self.service.journal(self.DOWNSTREAM)]
    self.assertEqual(len(times), 3)
    # Each retry waits at least the 50 ms the backoff starts with.
    self.assertGreaterEqual(times[1] - times[0], 0.045)
    self.assertGreaterEqual(times[2] - times[1], 0.045)
    self.assertEqual(session.host.network.http_errors,
                     [(self.CHANNEL_NUMBER, 500)] * 3)

  def test_offline_sends_nothing_until_the_host_reports_online(self):
    session = self.session(online=False)
    session.start()
    session.expect_nothing(0.5)
    self.assertEqual(self.service.journal(), [])
    self.assertEqual(session.host.client.requests, 0)
    session.host.network.set_online(True)
    _, status, _ = session.expect('connection')
    self.assertEqual(status, Status.SUCCESS)

  def test_abort_mid_frame_loses_nothing_acknowledged(self):
    session, _ = self.connected()
    self.service.control('push', messages=[message('x1', '10')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 11)])
    self.service.control('push', partial_last=True, messages=[
        message('x2', '20'), message('x3', '30')])
    # The acknowledgement of x2 may finish before or after the connection
    # error is reported; the reconnect comes after the error.
    events = [session.next_event() for _ in range(3)]
    self.assertIn(('notification', u'Kesta', 21), events)
    connections = [e[1] for e in events if e[0] == 'connection']
    self.assertEqual(len(connections), 2)
    self.assertNotEqual(connections[0], Status.SUCCESS)
    self.assertEqual(connections[1], Status.SUCCESS)
    self.service.control('push', count=2, messages=[message('x4', '40')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 41)])
    acks = [a[1] for a in self.service.state()['acks']]
    self.assertEqual(acks, ['x1', 'x2', 'x4'])

  def test_an_acknowledgement_whose_thread_cannot_start_wedges_nothing(self):
    # The host starts a thread per request. When threads run out, starting
    # the one of an acknowledgement fails and Execute raises: the host's
    # call that delivered the change gets the error, the acknowledgement is
    # a failed request, the manager connects again, and the changes pushed
    # after it are acknowledged and reach the host.
    session, _ = self.connected()
    client = session.host.client
    start_worker = client.start_worker
    refused = []

    def threads_run_out(request):
      if not refused and request.url.endswith(self.ACK_PATH):
        refused.append(request.url)
        raise thread.error("can't start new thread")
      start_worker(request)

    client.start_worker = threads_run_out
    errors = HostErrors()
    logging.getLogger('orvo.host').addHandler(errors)
    try:
      self.service.control('push', messages=[message('t1', '10')])
      _, status, _ = session.expect('connection')
    finally:
      logging.getLogger('orvo.host').removeHandler(errors)
    self.assertEqual(Status(status).name, 'SUCCESS')
    self.assertEqual(len(refused), 1)
    self.assertIn("error: can't start new thread", errors.text)
    self.wait_downstreams(2)
    self.service.control('push', count=2, messages=[
        message('t2', '20'), message('t3', '30')])
    self.assertEqual(session.notifications(2),
                     [(u'Kesta', 21), (u'Kesta', 31)])
    acks = [a[1] for a in self.service.state()['acks']]
    self.assertEqual(acks, ['t2', 't3'])
    session.expect_nothing(0.3)

  def test_subscription_and_purge_reach_the_service(self):
    session, auth_data = self.connected()
    subscriber = auth_data.token.value()
    done = Queue.Queue()
    session.host.call(lambda: session.host.manager.SubscribeToMyKesta(
        ACCESS_TOKEN, subscriber, lambda status: done.put(int(status))))
    # The token bucket hands out about one request per ten seconds.
    self.assertEqual(done.get(timeout=30), Status.SUCCESS)
    request, = self.service.journal('/v1/perusertopics/418230957716/rel/'
                                    'topics/')
    self.assertEqual(request['method'], 'POST')
    self.assertEqual(request['query'], 'subscriber_token=' + subscriber)
    self.assertEqual(request['body'], "{'public_topic_name': 'Kesta'}")
    headers = [h for h in request['headers']
               if h[0] in ('Content-Type', 'Authorization')]
    self.assertEqual(headers, [['Content-Type', 'application/json'],
                               ['Authorization', 'OAuth ' + ACCESS_TOKEN]])
    self.assertEqual(self.service.state()['subscriptions'],
                     [['418230957716', subscriber, 'Kesta']])

    session.host.call(lambda: session.host.manager.PurgeAuthData(
        auth_data, 0, lambda status: done.put(int(status))))
    self.assertEqual(done.get(timeout=WAIT), Status.SUCCESS)
    self.check_purge(auth_data)
    # The host closed the downstream request; the service notices within
    # its poll interval.
    deadline = time.time() + WAIT
    while self.service.state()['open_downstream'] is not None:
      self.assertLess(time.time(), deadline)
      time.sleep(0.05)
    session.expect_nothing(0.5)
    self.assertEqual(len(self.service.journal(self.DOWNSTREAM)), 1)


# Buffering proxies that hold each quiet downstream request silent, then
# send its 200 together with a cut, and the backoff behind them: a label,
# the hold (seconds) and the backoff's options. Each hold is many times
# what a quick exchange takes on the loopback path, and a few start delays
# or more: the first past the sessions' backoff limit (400 ms), the second
# far short of it.
PROXY_HOLDS = [
    ('held past the limit', 0.5, {}),
    ('held a few start delays', 1.6,
     {'exponential_backoff_start_ms': 400,
      'exponential_backoff_limit_ms': 30000}),
]
PROXY_PERIODS = 4

# A backlog of this many changes handed over one per downstream request,
# each request ended before its change's acknowledgement returns (slowed
# this much); behind it a backoff that starts at a second, so that a delay
# that grew would double from one connection to the next. All of it must
# arrive within a start delay per change and BACKLOG_SLACK.
BACKLOG = 5
BACKLOG_ACK_DELAY = 0.25
BACKLOG_BACKOFF = {'exponential_backoff_start_ms': 1000,
                   'exponential_backoff_limit_ms': 60000}
BACKLOG_SLACK = 2.0

# An outage, LATE_PROOF_503S downstream requests answered 503 (each after
# OUTAGE_503_WAIT, so that each step of the backoff multiplies the delay),
# grows the delay to 12 s, and the next failure to the limit, 20 s. Then a
# backlog of LATE_PROOF_BACKLOG changes is handed over one per downstream
# request, each request drained or cut (LATE_PROOF_ENDS: a label and the
# service's word) before its change's acknowledgement returns, slowed this
# much to keep it well after the end however busy the host. The outage
# counts only if it left a wait of LATE_PROOF_GROWN at least.
LATE_PROOF_503S = 2
LATE_PROOF_BACKLOG = 3
LATE_PROOF_ACK_DELAY = 0.5
LATE_PROOF_BACKOFF = {'exponential_backoff_start_ms': 1000,
                      'exponential_backoff_limit_ms': 20000,
                      'exponential_backoff_multiplier': 12}
LATE_PROOF_GROWN = 10.0
LATE_PROOF_ENDS = [('drained', 'end'), ('cut', 'cut')]


def late_proof_figures(session, downstream, ack_path):
  """The figures of a session of the late proof's run: the codes of its
  downstream requests (to path `downstream`), the waits after the 503s they
  begin with, how long after the end of each of the next ones, the backlog's,
  its acknowledgement (to `ack_path`) returned, as the host told the module,
  and the wait from the later of the two to the next downstream request
  (None where not known); as text, and as the figures judged."""
  downstreams = session.downstreams()
  acks = [r for r in list(session.requests) if r['path'] == ack_path]
  codes = [r.get('code') for r in downstreams]
  outage = len(list(itertools.takewhile(lambda code: code == 503, codes)))
  grown = [session.wait_after(r, downstream) for r in downstreams[:outage]]
  after_end, waits = [], []
  for i in range(LATE_PROOF_BACKLOG):
    ended = (downstreams[outage + i].get('end')
             if outage + i < len(downstreams) else None)
    ack = acks[i] if i < len(acks) and acks[i].get('code') == 200 else None
    returned = ack.get('end') if ack else None
    after_end.append(returned - ended if None not in (ended, returned)
                     else None)
    following = outage + i + 1
    if after_end[-1] is None or following >= len(downstreams):
      waits.append(None)
    else:
      waits.append(downstreams[following]['sent'] - max(ended, returned))
  text = ('codes %s, waits after the 503s %s ms, acknowledgements returned '
          '%s ms after their requests ended, waits from the later %s ms' % (
              codes, in_ms(grown), in_ms(after_end), in_ms(waits)))
  return text, grown, after_end, waits


class RestartingSession(Session):
  """A host that answers every final failure with a Restart, from inside
  its failure callback, and notes how deep each such callback runs."""

  def __init__(self, *args, **kwargs):
    Session.__init__(self, *args, **kwargs)
    self.depths = []

  def _on_failure(self, status):
    Session._on_failure(self, status)
    self.depths.append(len(traceback.extract_stack()))
    self.host.manager.Restart()


def ride_out_proxy_cuts(test, holds):
  """What is wrong with how sessions of `test` (a channel's suite, or one
  that mirrors its DOWNSTREAM and session()) ride out the buffering proxies
  of `holds` (as PROXY_HOLDS): with max_retries 2, PROXY_PERIODS quiet
  connections, each cut after the hold, must each prove healthy by the time
  it was held, each cut be followed by the next request after the first
  delay alone (the module's own wait, by the host's timings), the host hear
  no final failure, and a change pushed later arrive promptly."""
  problems = []
  period = [('connection', 'SUCCESS'),
            ('connection', 'TEMPORARILY_UNAVAILABLE')]
  expected = period * PROXY_PERIODS + [('connection', 'SUCCESS')]
  for number, (label, hold, backoff) in enumerate(holds):
    session = test.session(**backoff)
    test.service.control('fail', path=test.DOWNSTREAM, code=200, body='',
                         after='cut', wait=hold, count=PROXY_PERIODS)
    session.start(max_retries=2)
    heard = test.heard(session, len(expected))
    cut = session.downstreams()[:PROXY_PERIODS]
    figures = 'held %s ms, quick exchanges %s ms' % (
        in_ms([r['end'] - r['sent'] for r in cut if 'end' in r]),
        in_ms([r['end'] - r['sent'] for r in list(session.requests)
               if not r['downstream'] and 'end' in r]))
    if heard != expected:
      problems.append('%s: heard %r (%s, waits %s ms)' % (
          label, heard, figures,
          in_ms(session.waits(test.DOWNSTREAM, test.DOWNSTREAM))))
    else:
      start = session.options.exponential_backoff_start_ms / 1000.0
      problems += late_problems(
          '%s, after each cut (%s)' % (label, figures),
          [session.wait_after(r, test.DOWNSTREAM) for r in cut],
          start + DISPATCH_NOISE)
      pushed = time.time()
      test.service.control('push', messages=[message('p%d' % number, '1')])
      change = described(session.next_event(PROMPT))
      if change != ('notification', u'Kesta', 2):
        problems.append('%s: after the cuts, heard %r in %s ms' % (
            label, change, in_ms(time.time() - pushed)))
    session.close()
    test.service.control('fail', path=test.DOWNSTREAM, count=0)
  return problems


class HealthEvidenceTests(object):
  """What proves a connection healthy, and what follows a give-up, as real
  deployments show them; mixed into each channel's suite."""

  def heard(self, session, count, timeout=WAIT):
    """The next `count` callbacks, each within `timeout`, or those up to a
    final failure."""
    heard = []
    while len(heard) < count and 'failure' not in [h[0] for h in heard]:
      heard.append(described(session.next_event(timeout)[:2]))
    return heard

  def test_quiet_connections_a_buffering_proxy_cuts_are_ridden_out(self):
    # The proxy holds each quiet downstream request silent, then sends its
    # 200 together with a cut: each connection was held many times what the
    # path takes, past the backoff's limit or far short of it, so it proved
    # healthy, the next one follows after the first delay, and no number of
    # such periods reaches max_retries.
    check(self, ride_out_proxy_cuts(self, PROXY_HOLDS))

  def test_a_backlog_handed_over_one_change_per_connection_keeps_pace(self):
    # Each downstream request delivers one change and ends before the
    # change's acknowledgement returns: the acknowledgement, late as it is,
    # proves the connection it came from, so each next request waits the
    # start delay alone, and the backlog arrives at that pace, not with the
    # delay doubling from one connection to the next.
    changes = [message('b%d' % i, str(10 * i)) for i in range(BACKLOG)]
    self.service.control('ack_delay', seconds=BACKLOG_ACK_DELAY)
    self.service.control('backlog', messages=changes)
    session = self.session(**BACKLOG_BACKOFF)
    started = time.time()
    session.start()
    heard, at, other = [], [], []
    while len(heard) < BACKLOG and not [e for e in other if e[0] == 'failure']:
      event = described(session.next_event())
      if event[0] == 'notification':
        heard.append(event[1:])
        at.append(time.time() - started)
      elif event != ('connection', 'SUCCESS'):
        other.append(event)
    # The request after the backlog stays open.
    watch(lambda: len(session.downstreams()) > BACKLOG, WAIT)
    start = BACKLOG_BACKOFF['exponential_backoff_start_ms'] / 1000.0
    figures = 'heard at %s ms, callbacks %r' % (in_ms(at), other)
    problems = late_problems(
        'after each connection (%s)' % figures,
        [session.wait_after(r, self.DOWNSTREAM)
         for r in session.downstreams()[:BACKLOG]], start + DISPATCH_NOISE)
    most = BACKLOG * start + BACKLOG_SLACK
    if len(at) < BACKLOG or at[-1] > most:
      problems.append('the backlog not heard within %d ms (%s)' % (
          in_ms(most), figures))
    if heard != [(u'Kesta', 10 * i + 1) for i in range(BACKLOG)]:
      problems.append('heard %r' % heard)
    check(self, problems)
    self.assertEqual([a[1] for a in self.service.state()['acks']],
                     [c['id'] for c in changes])

  def test_a_change_whose_acknowledgement_fails_proves_nothing(self):
    # The service delivers one unacknowledged change again on every new
    # downstream request, and its acknowledgement path keeps failing: no
    # connection proves healthy. 503 is a counted failure: given up on
    # after max_retries, and paced without a limit; 403 a refusal of fresh
    # credentials: each registration afresh paced, no storm of them.
    self.service.control('redeliver', messages=[message('u1', '1')])
    self.service.control('fail', path=self.ACK, code=503)
    session = self.session()
    session.start(max_retries=3)
    expected = ([('connection', 'SUCCESS')] * 4 +
                [('failure', 'TEMPORARILY_UNAVAILABLE')])
    self.assertEqual(self.heard(session, len(expected)), expected)
    session.expect_nothing(0.3)
    self.assertEqual(len(self.service.journal(self.ACK)), 4)
    session.close()

    # Each attempt also waits for the host to end the connection left open,
    # which keeps the attempts apart even at the start delay: the delay must
    # be seen to grow past that. A connection whose acknowledgement failed
    # proves nothing, however long it stays open.
    problems = []
    for code, paths in ((503, [self.DOWNSTREAM]),
                        (403, self.REGISTRATION_PATHS)):
      self.service.control('fail', path=self.ACK, code=code)
      since = len(self.service.journal())
      heard, journal = self.watched_loop(self.session(), paths[-1], since)
      problems += ['ack %d: heard %r' % (code, heard)] if heard else []
      for path in paths:
        problems += pacing_problems('ack %d, %s' % (code, path),
                                    [e['time'] for e in journal
                                     if e['path'] == path])
    self.service.control('fail', path=self.ACK, count=0)
    self.service.control('redeliver', messages=[])
    if problems:
      self.fail('\n'.join(problems))

  def test_a_host_that_restarts_on_every_failure_is_paced(self):
    # Registrations refused with 503 every time, and a host that answers
    # each final failure with a Restart from its callback: however few the
    # retries, the registrations keep the pace the backoff allows, and no
    # Restart runs inside the callback of the one before.
    path = self.REGISTRATION_PATHS[0]
    self.service.control('fail', path=path, code=503,
                         body=html_page(503, 'Service Unavailable'),
                         content_type='text/html')
    problems = []
    for max_retries in (0, 2):
      session = RestartingSession(self.service, self.CHANNEL)
      self.sessions.append(session)
      since = len(self.service.journal())
      heard, journal = self.watched_loop(session, path, since, max_retries)
      label = '%d retries' % max_retries
      if not heard or set(kind for kind, _ in heard) != set(['failure']):
        problems.append('%s: heard %r' % (label, heard))
      problems += pacing_problems(label, [e['time'] for e in journal
                                          if e['path'] == path])
      if len(set(session.depths)) > 1:
        problems.append('%s: failure callbacks nested, depths %r' %
                        (label, sorted(set(session.depths))))
    self.service.control('fail', path=path, count=0)
    if problems:
      self.fail('\n'.join(problems))


class StreamChannelTest(ChannelTests, HealthEvidenceTests, unittest.TestCase):
  CHANNEL = ZornImplementationType.VEXIL_STREAM
  CHANNEL_NUMBER = 1
  SERVICE_CHANNEL = 'stream'
  DOWNSTREAM = STREAM_DOWNSTREAM
  ACK_PATH = '/vexil/connect/ack'
  REGISTRATION_PATHS = ['/vexil/connect/subscribe']
  ACK = '/vexil/connect/ack'

  def made_with(self, downstream, auth_data):
    return downstream['query'] == 'token=' + auth_data.token.value()

  def check_purge(self, auth_data):
    # The stream channel has nothing to delete on the service.
    self.assertEqual(len(self.service.journal('/vexil/connect/subscribe')), 1)

  def test_subscribe_and_bind_requests(self):
    self.connected()
    subscribe, = self.service.journal('/vexil/connect/subscribe')
    self.assertEqual(subscribe['body'],
                     'authorized_entity=418230957716&ttl=604800')
    bind, = self.service.journal(STREAM_DOWNSTREAM)
    self.assertEqual(bind['method'], 'GET')
    self.assertTrue(bind['query'].startswith('token='))


class ConnectionChannelTest(ChannelTests, HealthEvidenceTests,
                            unittest.TestCase):
  CHANNEL = ZornImplementationType.VEXIL_CONNECTION
  CHANNEL_NUMBER = 2
  SERVICE_CHANNEL = 'connection'
  DOWNSTREAM = CONNECTION_DOWNSTREAM
  ACK_PATH = '/v1alpha1:ack'
  REGISTRATION_PATHS = ['/checkin', '/register']
  ACK = '/v1alpha1:ack'

  def made_with(self, downstream, auth_data):
    authorization, = [v for k, v in downstream['headers']
                      if k == 'Authorization']
    scheme, _, rest = authorization.partition(' ')
    device, _, rest = rest.partition(':')
    security, _, version = rest.partition(' ')
    saved = auth_data.credentials.SerializeAsString()
    return scheme == 'checkin' and all(
        part and part in saved for part in (device, security, version))

  def check_purge(self, auth_data):
    registration, deletion = self.service.journal('/register')
    # The same form and credentials as the registration, asking to delete.
    self.assertEqual(deletion['body'], registration['body'] + '&delete=1')
    self.assertTrue(registration['body'].startswith('&device='))
    self.assertTrue(registration['body'].endswith('&X-scope=*'))
    authorization = lambda entry: [v for k, v in entry['headers']
                                   if k == 'Authorization']
    self.assertEqual(authorization(deletion), authorization(registration))
    self.assertEqual(self.service.state()['registrations'], 0)

  def test_a_body_that_can_never_parse_is_cut_at_once(self):
    # A proxy or portal answers the downstream request 200 with a short page
    # that it holds open or trickles: its first byte can never begin a
    # frame, so the module ends the request at once, says so once, and the
    # next downstream request follows after the backoff. A long body that a
    # frame could still complete, and a frame past the limit, are cut at the
    # limit as before.
    page = html_page(200, 'Sign in to continue')
    malformed = 'Malformed stream body, cancel connection request'
    too_big = 'Message size too big, cancel connection request'
    cases = [
        ('a short page held open', {'body': page, 'after': 'hold'},
         malformed),
        ('a short page trickled', {'body': page, 'after': 'trickle'},
         malformed),
        # A group that is never closed.
        ('a long body held open', {'body': '{' + 'x' * 12000,
                                   'after': 'hold'}, too_big),
        ('a frame past the limit', None, too_big),
    ]
    for case, reply, line in cases:
      since = len(self.service.journal())
      session = self.session()
      if reply is None:
        session.start()
        self.assertEqual(session.expect('connection')[1], Status.SUCCESS)
        cut = time.time()
        self.service.control('push', messages=[{
            'id': 'big', 'topic': 'Kesta',
            'data': {'version': '1', 'pad': 'x' * 12000}}])
      else:
        self.service.control('fail', path=self.DOWNSTREAM, code=200, count=1,
                             content_type='text/html', chunks=1, gap=0.05,
                             **reply)
        session.start()
      first, again = self.requests_since(self.DOWNSTREAM, since, 2)
      if reply is not None:
        refused, _ = self.ended_refusal(self.DOWNSTREAM, 200, since, case)
        self.assertLess(refused['client_gone'] - refused['time'], AT_ONCE,
                        case)
        cut = first['time']
      delay = again['time'] - cut
      self.assertGreaterEqual(delay, FIRST_BACKOFF, case)
      self.assertLess(delay, ENDLESS_BOUND, case)
      # Changes reach the host over the new request.
      deadline = time.time() + WAIT
      while again['seq'] not in self.service.state()['open_downstreams']:
        self.assertLess(time.time(), deadline, case)
        time.sleep(0.02)
      self.service.control('push', messages=[message('p1', '4')])
      heard = [('connection', 'SUCCESS')] if reply is None else []
      while not heard or heard[-1][0] != 'notification':
        heard.append(described(session.next_event()[:3]))
      # The cut is a failed attempt, told like any other; never final.
      self.assertEqual(heard, [('connection', 'SUCCESS'),
                               ('connection', 'TEMPORARILY_UNAVAILABLE'),
                               ('connection', 'SUCCESS'),
                               ('notification', u'Kesta', 5)], case)
      cuts = [l for l in session.provider.lines
              if 'cancel connection request' in l]
      self.assertEqual(len(cuts), 1, case)
      self.assertIn(line, cuts[0], case)
      session.close()

  def test_checkin_register_and_downstream_requests(self):
    _, auth_data = self.connected()
    checkin, = self.service.journal('/checkin')
    self.assertEqual(checkin['body'], "{'checkin': {}, 'version': 3}")
    downstream, = self.service.journal(CONNECTION_DOWNSTREAM)
    names = [h[0] for h in downstream['headers']]
    self.assertEqual([n for n in names if n in ('X-Nimb-Api-Key',
                                                'Authorization',
                                                'Content-Type')],
                     ['X-Nimb-Api-Key', 'Authorization', 'Content-Type'])


# Each step of the demo over HTTPS is done well within this, where a reply
# the host does not see would wait for its limit on a short reply (30 s) or
# for the next frame.
PROMPT = 5.0


class HttpsDemoTests(object):
  """The demo's steps over HTTPS, each prompt: the service writes every
  short reply, and a downstream request's headers with the messages that
  waited for it, in one TLS record, and keeps each connection open after a
  reply for as long as the host likes, past the host's limit on a short
  reply. Subclasses name the channel's suite, whose paths they use."""

  longMessage = True
  CHANNEL_TEST = None

  def setUp(self):
    self.service = Loopback(https=True)
    self.sessions = []
    self.allowed_assertions = set()

  # The checks every channel test ends with.
  tearDown = ChannelTests.__dict__['tearDown']

  def session(self):
    session = Session(self.service, self.CHANNEL_TEST.CHANNEL)
    self.sessions.append(session)
    return session

  def heard(self, session, count):
    return [described(session.next_event(PROMPT))[:3] for _ in range(count)]

  def test_the_demo_steps(self):
    channel = self.CHANNEL_TEST
    session = self.session()
    session.start()
    event = session.next_event(PROMPT)
    self.assertEqual(described(event), ('connection', 'SUCCESS'))
    saved = saved_copy(event[2])

    self.service.control('push', messages=[
        message('m1', '41'), message('m2', '42'),
        message('m3', '9', 'team-kesta-7')])
    # Acknowledged, and so heard, the newest first after the one in flight.
    self.assertEqual(sorted(self.heard(session, 3)), [
        ('notification', u'Kesta', 42), ('notification', u'Kesta', 43),
        ('notification', u'team-kesta-7', 10)])

    # A drain: the change waiting for the next downstream request arrives
    # with its headers, and the reconnect is silent.
    self.service.control('push', next=True, messages=[message('m4', '43')])
    self.service.control('drain')
    self.assertEqual(self.heard(session, 1),
                     [('notification', u'Kesta', 44)])
    session.close()

    # A restart from the saved credentials, a change waiting for it.
    self.service.control('push', next=True, messages=[message('m5', '44')])
    session = self.session()
    session.start(saved)
    self.assertEqual(self.heard(session, 2), [
        ('connection', 'SUCCESS'), ('notification', u'Kesta', 45)])
    self.service.control('wait', path=channel.ACK_PATH, count=5,
                         timeout=PROMPT)

    # Every short request was made once, and answered.
    journal = self.service.journal()
    self.assertEqual(
        [(e['path'], e['code']) for e in journal
         if e['path'] != channel.DOWNSTREAM],
        [(p, 200) for p in channel.REGISTRATION_PATHS + [channel.ACK_PATH] * 5])
    self.assertEqual([e['code'] for e in journal
                      if e['path'] == channel.DOWNSTREAM], [200] * 3)
    self.assertEqual(sorted(a[1] for a in self.service.state()['acks']),
                     ['m1', 'm2', 'm3', 'm4', 'm5'])
    session.expect_nothing(0.2)


class StreamChannelHttpsTest(HttpsDemoTests, unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest


class ConnectionChannelHttpsTest(HttpsDemoTests, unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest


class CrowdedHostDemoTests(HttpsDemoTests):
  """The demo's steps from a host process that holds more than 1,024
  descriptors open, as a file-storage client with its limit raised does:
  every socket it opens is numbered past what select() can watch.
  Subclasses name the channel's suite and whether the service serves
  HTTPS."""

  HTTPS = None

  def setUp(self):
    # Before the service starts: a skip leaves no service behind.
    release = hold_descriptors()
    if release is None:
      self.skipTest('the limit on open files cannot be raised')
    self.addCleanup(release)
    self.service = Loopback(https=self.HTTPS)
    self.sessions = []
    self.allowed_assertions = set()


class StreamChannelCrowdedHostTest(CrowdedHostDemoTests, unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest
  HTTPS = False


class StreamChannelCrowdedHostHttpsTest(CrowdedHostDemoTests,
                                       unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest
  HTTPS = True


class ConnectionChannelCrowdedHostTest(CrowdedHostDemoTests,
                                       unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest
  HTTPS = False


class ConnectionChannelCrowdedHostHttpsTest(CrowdedHostDemoTests,
                                           unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest
  HTTPS = True


# A far network path: the relay adds this much each way, a round trip of
# about 100 ms, twice the sessions' start delay (50 ms).
ONE_WAY = 0.05
ROUND_TRIP = 2 * ONE_WAY

# A far path's loop is watched until the module waited the backoff's limit
# after two failures in a row (about 3 s when each attempt is one round
# trip, about 7 s for registrations over HTTPS on an idle machine), or for
# this many waits, which is far more than it takes.
FAR_WAITS = 30

# Buffering proxies in front of the far path, as PROXY_HOLDS: each hold is
# ten times or more what a quick exchange takes over it (one request's round
# trip, and over HTTPS the TLS handshake's: 100 or 200 ms), more than twice
# the four times of it that proves.
FAR_PROXY_HOLDS = [
    ('held past the limit', 2.0, {}),
    ('held a few start delays', 2.0,
     {'exponential_backoff_start_ms': 500,
      'exponential_backoff_limit_ms': 30000}),
]

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     'delay_relay.py')


class Relay(object):
  """A TCP relay in front of `service` that adds `delay` seconds each way
  (delay_relay.py, a Python 3 child process): `base_uri` reaches the
  service through it, under the name the service's certificate is for."""

  def __init__(self, service, delay):
    python = os.environ.get('ORVO_SERVICE_PYTHON', '/usr/bin/python3')
    self._process, port = start_child(
        [python, '-B', RELAY, '--target', '127.0.0.1:%d' % service.port,
         '--delay', repr(delay)], 'relay')
    scheme, _, rest = service.base_uri.partition('://')
    self.base_uri = u'%s://%s:%d' % (scheme, rest.rsplit(':', 1)[0], port)

  def close(self):
    stop_child(self._process)


# Downstream replies a peer keeps up (a maintenance config, a server in a
# crash loop behind a proxy) that prove nothing, however far the peer.
ANSWERED_AND_ENDED = [
    ('200 with an empty body', {'code': 200, 'body': ''}),
    ('200 with a page', {'code': 200, 'content_type': 'text/html',
                         'body': html_page(200, 'Down for maintenance')}),
    ('200 then cut', {'code': 200, 'body': '', 'after': 'cut'}),
]

# What the stream service sends to stop a client: a message of death.
MESSAGE_OF_DEATH = '[[0,[{"message_id":"d1","from":"Kesta",' \
                   '"category":"DataMessageOfDeath"}]]]'
MESSAGE_OF_DEATH = '%d\n%s' % (len(MESSAGE_OF_DEATH), MESSAGE_OF_DEATH)


class FarPathTests(object):
  """The sessions reach the service through a relay that adds ONE_WAY each
  way: every round trip (the connection, a TLS handshake, each request)
  takes longer than the backoff's start delay, and what proves a
  connection healthy must be the peer's time, not the path's. Subclasses
  name the channel's suite and whether the service speaks HTTPS."""

  longMessage = True
  CHANNEL_TEST = None
  HTTPS = False

  @property
  def DOWNSTREAM(self):  # pylint: disable=invalid-name
    return self.CHANNEL_TEST.DOWNSTREAM

  def setUp(self):
    self.service = Loopback(https=self.HTTPS)
    try:
      self.relay = Relay(self.service, ONE_WAY)
    except BaseException:
      self.service.close()
      raise
    self.sessions = []
    self.allowed_assertions = set()

  def tearDown(self):
    try:
      ChannelTests.__dict__['tearDown'](self)
    finally:
      self.relay.close()

  def session(self, kind=Session, **options):
    session = kind(self.service, self.CHANNEL_TEST.CHANNEL,
                   base_uri=self.relay.base_uri, **options)
    self.sessions.append(session)
    return session

  heard = HealthEvidenceTests.__dict__['heard']

  def watched_until_grown(self, session, failing, following):
    """Starts `session`, whose requests to path `failing` fail one after
    another, and watches how long the module waits after each failure
    before its next request to path `following` (see Session.waits), until
    it waited the backoff's limit twice in a row, or FAR_WAITS times, or for
    WATCH_LIMIT. Returns the problems: waits shorter than the backoff
    allows, the limit not reached, or the service's last gaps between
    requests to `following` not the limit and a round trip; and the
    callbacks heard but connections."""
    limit = session.options.exponential_backoff_limit_ms / 1000.0
    since = len(self.service.journal())
    session.start()
    state = {}

    def grown_or_done():
      waits = session.waits(failing, following)
      sent = len([r for r in list(session.requests) if r['path'] == following])
      times = [e['time'] for e in self.service.journal()[since:]
               if e['path'] == following]
      # Once the service has every request the waits led to.
      grown = (len(waits) >= 3 and min(waits[-2:]) >= limit - CLOCK_GRAIN and
               len(times) >= sent)
      state.update(waits=waits, times=times, grown=grown)
      return grown or len(waits) >= FAR_WAITS

    started = time.time()
    watch(grown_or_done)
    waits, times, grown = state['waits'], state['times'], state['grown']
    heard = [described(e) for e in session.received() if e[0] != 'connection']
    session.close()
    label = 'after %s, %s' % (failing, following)
    problems = delay_problems(label, waits, session.proved()
                              if failing == following else ())
    if not grown:
      problems.append('%s: the delay did not grow to its limit in %d waits '
                      'and %.1f s (waits %s ms)' % (
                          label, len(waits), time.time() - started,
                          in_ms(waits)))
    gaps = [b - a for a, b in zip(times, times[1:])]
    if grown and min(gaps[-2:]) < limit + ROUND_TRIP - CLOCK_GRAIN:
      problems.append('%s: the last gaps %s ms, short of the limit and a '
                      'round trip (all %s ms)' % (label, in_ms(gaps[-2:]),
                                                  in_ms(gaps)))
    return problems, heard

  def test_a_peer_that_answers_and_ends_at_once_proves_nothing(self):
    # A downstream request answered 200 and ended at once (empty, or with a
    # page that is not the protocol), or answered and cut: its request took
    # longer than the start delay only because the path is far. Each new
    # one waits for a delay that grows to the backoff's limit; none is
    # final, and nothing registers again.
    problems = []
    for label, reply in ANSWERED_AND_ENDED:
      since = len(self.service.journal())
      self.service.control('fail', path=self.DOWNSTREAM, **reply)
      found, heard = self.watched_until_grown(self.session(), self.DOWNSTREAM,
                                              self.DOWNSTREAM)
      self.service.control('fail', path=self.DOWNSTREAM, count=0)
      problems += ['%s, %s' % (label, p) for p in found]
      problems += ['%s: heard %r' % (label, heard)] if heard else []
      registrations = [e['path'] for e in self.service.journal()[since:]
                       if e['path'] in self.CHANNEL_TEST.REGISTRATION_PATHS]
      if registrations != self.CHANNEL_TEST.REGISTRATION_PATHS:
        problems.append('%s: registrations %r' % (label, registrations))
    if problems:
      self.fail('\n'.join(problems))

  def test_an_acknowledged_change_then_a_drain_reconnects_at_once(self):
    # The change's acknowledgement proves the connection at once, however
    # far the service: its drain is followed by the next downstream request
    # well within the start delay (long here), and the host hears nothing.
    session = self.session(**GUARD_BACKOFF)
    session.start()
    self.assertEqual(described(session.next_event()[:2]),
                     ('connection', 'SUCCESS'))
    self.service.control('push', messages=[message('f1', '1')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 2)])
    self.service.control('drain')
    watch(lambda: len(session.downstreams()) >= 2, WAIT)
    check(self, late_problems('the drained request', [session.wait_after(
        session.downstreams()[0], self.DOWNSTREAM)], AT_ONCE))
    self.service.control('push', count=2, messages=[message('f2', '2')])
    self.assertEqual(session.notifications(1), [(u'Kesta', 3)])
    session.expect_nothing(0.3)
    self.assertEqual(
        [e['path'] for e in self.service.journal()
         if e['path'] in self.CHANNEL_TEST.REGISTRATION_PATHS],
        self.CHANNEL_TEST.REGISTRATION_PATHS)

  def test_a_buffering_proxys_idle_cuts_are_ridden_out(self):
    # Held several times what the path takes, the quiet connections prove
    # healthy over the far path as over a near one, past the backoff's limit
    # or short of it.
    check(self, ride_out_proxy_cuts(self, FAR_PROXY_HOLDS))


class MessageOfDeathTests(object):
  """The stream service's message of death, over a far path."""

  def test_a_message_of_death_on_every_downstream_paces_a_restarting_host(
      self):
    # The service stops every downstream request with a message of death,
    # after its 200, and the host answers each final CANCELLED with a
    # Restart: the service asked this client to stop, which proves nothing,
    # so the registrations wait for a delay that grows to its limit.
    self.service.control('fail', path=self.DOWNSTREAM, code=200,
                         body=MESSAGE_OF_DEATH, chunks=1, gap=0.05,
                         after='hold')
    session = self.session(RestartingSession)
    problems, heard = self.watched_until_grown(
        session, self.DOWNSTREAM, self.CHANNEL_TEST.REGISTRATION_PATHS[0])
    if set(heard) != set([('failure', 'CANCELLED')]):
      problems.append('heard %r' % heard)
    if len(set(session.depths)) > 1:
      problems.append('failure callbacks nested, depths %r' %
                      sorted(set(session.depths)))
    if problems:
      self.fail('\n'.join(problems))


class StreamFarPathTest(FarPathTests, MessageOfDeathTests,
                        unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest


class ConnectionFarPathTest(FarPathTests, unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest


class StreamFarPathHttpsTest(FarPathTests, MessageOfDeathTests,
                             unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest
  HTTPS = True


class ConnectionFarPathHttpsTest(FarPathTests, unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest
  HTTPS = True


# A start from saved credentials (the host's start at every launch after
# its first) times no quick exchange: the module knows no time of the path,
# and judges a quiet connection's hold against the backoff's limit, HOLD_CAP
# at most. Behind it, a buffering proxy that holds each quiet downstream
# request a few start delays, then sends its 200 with a cut, SAVED_CUTS
# times; the backoff's own third delay (14.4 s) would pass HOLD_CAP.
SAVED_CUTS = 3
SAVED_HOLD = 1.6
SAVED_BACKOFF = {'exponential_backoff_start_ms': 400,
                 'exponential_backoff_limit_ms': 60000,
                 'exponential_backoff_multiplier': 6}

# The same proxy, cutting after OCCASIONAL_HOLD (short of the limit), and
# after every OCCASIONAL_EVERY such cuts one downstream request answered
# 503, OCCASIONAL_503S times in all: one more than max_retries 2 allows in
# a row.
OCCASIONAL_HOLD = 0.5
OCCASIONAL_EVERY = 2
OCCASIONAL_503S = 3
OCCASIONAL_BACKOFF = {'exponential_backoff_start_ms': 100,
                      'exponential_backoff_limit_ms': 2000}

# An outage: OUTAGE_503S downstream requests answered 503, each after
# OUTAGE_503_WAIT, so that each step of the backoff comes a second or more
# after the one before and multiplies the delay: to 12 s, past HOLD_CAP.
# Then the service answers again, behind the same proxy cutting each quiet
# downstream request after OUTAGE_HOLD, OUTAGE_CUTS times.
OUTAGE_503S = 2
OUTAGE_503_WAIT = 0.1
OUTAGE_HOLD = 1.5
OUTAGE_CUTS = 2
OUTAGE_BACKOFF = {'exponential_backoff_start_ms': 1000,
                  'exponential_backoff_limit_ms': 60000,
                  'exponential_backoff_multiplier': 12}


class AnsweredEndTests(object):
  """Connections the service answered that prove nothing, after a start
  from saved credentials. Subclasses name the channel's suite."""

  longMessage = True
  CHANNEL_TEST = None

  @property
  def DOWNSTREAM(self):  # pylint: disable=invalid-name
    return self.CHANNEL_TEST.DOWNSTREAM

  def setUp(self):
    self.service = Loopback()
    self.sessions = []
    self.allowed_assertions = set()

  tearDown = ChannelTests.__dict__['tearDown']
  heard = HealthEvidenceTests.__dict__['heard']

  def session(self, **options):
    session = Session(self.service, self.CHANNEL_TEST.CHANNEL, **options)
    self.sessions.append(session)
    return session

  def saved_credentials(self):
    """The credentials of a cold start, as its host saved them."""
    session = self.session()
    session.start()
    _, status, auth_data = session.expect('connection')
    self.assertEqual(status, Status.SUCCESS)
    session.close()
    return saved_copy(auth_data)

  def later_change_problems(self, session, number):
    """What is wrong with a change pushed now: not heard promptly."""
    pushed = time.time()
    self.service.control('push', messages=[message('s%d' % number, '1')])
    change = described(session.next_event(PROMPT))
    if change == ('notification', u'Kesta', 2):
      return []
    return ['after the cuts, heard %r in %s ms' % (
        change, in_ms(time.time() - pushed))]

  def test_from_saved_credentials_a_proxys_cuts_wait_at_most_the_cap(self):
    # Each quiet connection the proxy cuts proves nothing, yet the service
    # answered it: the module's wait after each grows as the backoff's
    # delay does, but never past HOLD_CAP, the hold that would have proved
    # the connection. Nothing is final, and a change pushed later arrives.
    saved = self.saved_credentials()
    self.service.control('fail', path=self.DOWNSTREAM, code=200, body='',
                         after='cut', wait=SAVED_HOLD, count=SAVED_CUTS)
    session = self.session(**SAVED_BACKOFF)
    session.start(saved, max_retries=2)
    period = [('connection', 'SUCCESS'),
              ('connection', 'TEMPORARILY_UNAVAILABLE')]
    expected = period * SAVED_CUTS + [('connection', 'SUCCESS')]
    # Each callback within a wait of the backoff's own, to see its figure.
    heard = self.heard(session, len(expected), WATCH_LIMIT)
    cut = session.downstreams()[:SAVED_CUTS]
    held = in_ms([r['end'] - r['sent'] for r in cut if 'end' in r])
    waits = [session.wait_after(r, self.DOWNSTREAM) for r in cut]
    problems = late_problems('after each cut (held %s ms)' % held, waits,
                             HOLD_CAP + DISPATCH_NOISE)
    if heard != expected:
      problems.append('heard %r (held %s ms, waits %s ms)' % (
          heard, held, in_ms(waits)))
    else:
      problems += self.later_change_problems(session, 1)
    check(self, problems)

  def test_an_occasional_503_between_answered_ends_never_stops_the_client(
      self):
    # Between quiet connections the proxy cuts, which prove nothing but
    # which the service answered, a downstream request answered 503 now and
    # then, one more in all than max_retries allows in a row: each answered
    # end breaks the row, so the host hears no final failure, and a change
    # pushed later arrives.
    saved = self.saved_credentials()
    for number in range(OCCASIONAL_503S):
      self.service.control('fail', path=self.DOWNSTREAM, then=number > 0,
                           code=200, body='', after='cut',
                           wait=OCCASIONAL_HOLD, count=OCCASIONAL_EVERY)
      self.service.control('fail', path=self.DOWNSTREAM, then=True,
                           code=503, count=1)
    session = self.session(**OCCASIONAL_BACKOFF)
    session.start(saved, max_retries=2)
    period = [('connection', 'SUCCESS'),
              ('connection', 'TEMPORARILY_UNAVAILABLE')] * OCCASIONAL_EVERY
    period.append(('connection', 'TEMPORARILY_UNAVAILABLE'))
    expected = period * OCCASIONAL_503S + [('connection', 'SUCCESS')]
    heard = self.heard(session, len(expected))
    if heard != expected:
      problems = ['heard %r (codes %s, held %s ms)' % (
          heard, [r.get('code') for r in session.downstreams()],
          in_ms([r['end'] - r['sent'] for r in session.downstreams()
                 if 'end' in r]))]
    else:
      problems = self.later_change_problems(session, 2)
    check(self, problems)

  def test_after_an_outage_the_waits_after_the_cuts_come_back_within_the_cap(
      self):
    # A run of 503s grows the delay past HOLD_CAP, the hold that would have
    # proved a connection. Once the service answers again, each quiet
    # connection the proxy cuts proves nothing, yet the service answered
    # it: the module's wait after each comes back within HOLD_CAP, however
    # long the outage left the delay, and a change pushed later arrives.
    saved = self.saved_credentials()
    self.service.control('fail', path=self.DOWNSTREAM, code=503,
                         wait=OUTAGE_503_WAIT, count=OUTAGE_503S)
    self.service.control('fail', path=self.DOWNSTREAM, then=True, code=200,
                         body='', after='cut', wait=OUTAGE_HOLD,
                         count=OUTAGE_CUTS)
    session = self.session(**OUTAGE_BACKOFF)
    session.start(saved, max_retries=2)
    expected = ([('connection', 'TEMPORARILY_UNAVAILABLE')] * OUTAGE_503S +
                [('connection', 'SUCCESS'),
                 ('connection', 'TEMPORARILY_UNAVAILABLE')] * OUTAGE_CUTS +
                [('connection', 'SUCCESS')])
    heard = self.heard(session, len(expected), WATCH_LIMIT)
    ended = session.downstreams()[:OUTAGE_503S + OUTAGE_CUTS]
    waits = [session.wait_after(r, self.DOWNSTREAM) for r in ended]
    figures = 'codes %s, held %s ms, waits %s ms' % (
        [r.get('code') for r in ended],
        in_ms([r['end'] - r['sent'] for r in ended if 'end' in r]),
        in_ms(waits))
    if heard != expected:
      check(self, ['heard %r (%s)' % (heard, figures)])
    grown = waits[OUTAGE_503S - 1]
    problems = [] if grown > HOLD_CAP else [
        'the outage left a wait of %s ms, within the cap (%s)' % (
            in_ms(grown), figures)]
    problems += late_problems('after each cut (%s)' % figures,
                              waits[OUTAGE_503S:], HOLD_CAP + DISPATCH_NOISE)
    problems += self.later_change_problems(session, 3)
    check(self, problems)


class LateProofTests(object):
  """A backlog worked off after an outage, one change per downstream
  request, each request ended before its change's acknowledgement returns.
  Subclasses name the channel's suite."""

  longMessage = True
  CHANNEL_TEST = None

  @property
  def DOWNSTREAM(self):  # pylint: disable=invalid-name
    return self.CHANNEL_TEST.DOWNSTREAM

  @property
  def ACK(self):  # pylint: disable=invalid-name
    return self.CHANNEL_TEST.ACK

  setUp = AnsweredEndTests.__dict__['setUp']
  tearDown = ChannelTests.__dict__['tearDown']
  session = AnsweredEndTests.__dict__['session']

  def test_after_an_outage_a_late_acknowledgement_brings_the_next_request(
      self):
    # The outage grew the delay far past the start delay; then each
    # downstream request hands over one change and is drained or cut before
    # the change's acknowledgement returns. The acknowledgement proves the
    # connection and starts the backoff over: the next request follows
    # within the start delay of it (or of the request's end, if later),
    # not after the delay the outage grew, and each change arrives once.
    start = LATE_PROOF_BACKOFF['exponential_backoff_start_ms'] / 1000.0
    self.service.control('ack_delay', seconds=LATE_PROOF_ACK_DELAY)
    problems = []
    for ended, after in LATE_PROOF_ENDS:
      label = 'each request ' + ended
      changes = [message('%s%d' % (after, i), str(10 * i))
                 for i in range(LATE_PROOF_BACKLOG)]
      acked = len(self.service.state()['acks'])
      self.service.control('fail', path=self.DOWNSTREAM, code=503,
                           wait=OUTAGE_503_WAIT, count=LATE_PROOF_503S)
      self.service.control('backlog', messages=changes, after=after)
      session = self.session(**LATE_PROOF_BACKOFF)
      session.start()
      heard, other = [], []
      deadline = time.time() + WATCH_LIMIT
      while len(heard) < LATE_PROOF_BACKLOG and 'failure' not in [
          e[0] for e in other]:
        try:
          event = described(session.events.get(
              timeout=max(deadline - time.time(), 0.01)))
        except Queue.Empty:
          break
        if event[0] == 'notification':
          heard.append(event[1:])
        elif event != ('connection', 'SUCCESS'):
          other.append(event)
      # The request after the backlog stays open.
      watch(lambda: len(session.downstreams()) >
            LATE_PROOF_503S + LATE_PROOF_BACKLOG, WAIT)
      text, grown, after_end, waits = late_proof_figures(
          session, self.DOWNSTREAM, self.ACK)
      figures = '%s, callbacks %r' % (text, other)
      heard += [e[1:] for e in session.received() if e[0] == 'notification']
      if heard != [(u'Kesta', 10 * i + 1) for i in range(LATE_PROOF_BACKLOG)]:
        problems.append('%s: heard %r (%s)' % (label, heard, figures))
      if not grown or grown[-1] is None or grown[-1] < LATE_PROOF_GROWN:
        problems.append('%s: the outage left a wait short of %d ms (%s)' % (
            label, in_ms(LATE_PROOF_GROWN), figures))
      if [a for a in after_end if a is None or a <= 0]:
        problems.append('%s: not every acknowledgement returned after its '
                        'request ended (%s)' % (label, figures))
      problems += late_problems('%s, from each acknowledgement (%s)' % (
          label, figures), waits, start + DISPATCH_NOISE)
      acks = [a[1] for a in self.service.state()['acks'][acked:]]
      if acks != [c['id'] for c in changes]:
        problems.append('%s: acknowledged %r' % (label, acks))
      session.close()
    check(self, problems)


class StreamAnsweredEndTest(AnsweredEndTests, unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest


class ConnectionAnsweredEndTest(AnsweredEndTests, unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest


class StreamLateProofTest(LateProofTests, unittest.TestCase):
  CHANNEL_TEST = StreamChannelTest


class ConnectionLateProofTest(LateProofTests, unittest.TestCase):
  CHANNEL_TEST = ConnectionChannelTest


if __name__ == '__main__':
  logging.basicConfig(level=logging.WARNING)
  unittest.main()
