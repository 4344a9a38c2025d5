# Push notification managers driven by seeded random hosts. The driver
# answers requests, runs tasks, reports network changes and calls the
# managers in random order; every hook the managers call (delegates,
# executor, client, log provider, callbacks) may at random collect garbage,
# drop the manager, call it or drive more work from inside, or raise. Each
# session runs in its own forked child, so that a crash fails one session and
# names it. No session may crash, and no callback may arrive once its
# manager's weak references read None: once its object is gone, or once the
# collector has found it unreachable, before it clears the cycle.
#
# ORVO_RANDOM_HOST_SEEDS (comma-separated) explores other seeds;
# ORVO_RANDOM_HOST_SESSIONS sets the sessions per seed.
import gc
import os
import random
import sys
import tempfile
import traceback
import unittest
import weakref

from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import \
    PushNotificationManager, PushNotificationManagerOptions
from orvo.invalidations.zorn import NetworkDelegate, ZornAuthData

SEEDS = [int(seed) for seed in
         os.environ.get('ORVO_RANDOM_HOST_SEEDS', '1,2').split(',')]
SESSIONS = int(os.environ.get('ORVO_RANDOM_HOST_SESSIONS', '250'))

STREAM_FRAME = '[[0,[{"message_id":"m","from":"Kesta","data":{"version":"41"}}]]]'
# One StreamBody envelope holding one downstream message (id m7, topic
# Kesta, version 41).
CONNECTION_FRAME = ('\n\x1c\n\x1a\n\x02m7"\r\n\x07version\x12\x02412\x05'
                    'Kesta')
CHECKIN = '{"verdan_id": "1", "security_token": "2", "version_info": "v"}'
STATUSES = [Status.SUCCESS] * 4 + [
    Status.GENERIC_ERROR, Status.UNAVAILABLE_WHILE_OFFLINE, Status.AUTH_ERROR,
    Status.TEMPORARILY_UNAVAILABLE, Status.CANCELLED]

# The session of this child; hooks find it here rather than through their
# objects, which the collector may have torn.
SESSION = None


class HostError(Exception):
  """What a hook raises on purpose."""


def door(name):
  """Called first by every hook: at random, the host acts from inside."""
  SESSION.door(name)


class Network(NetworkDelegate):

  def IsOnline(self):
    door('IsOnline')
    return SESSION.rng.random() < 0.8

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    door('RecordVentorHttpError')

  def ListenForNetworkStatusChange(self, callback):
    SESSION.listeners.append(callback)
    door('ListenForNetworkStatusChange')
    callback(SESSION.rng.random() < 0.8)


class Metrics(MetricsDelegate):

  def RecordAssertion(self, location):
    door('RecordAssertion')


class Executor(TaskExecutor):

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    SESSION.tasks.append(schedule_work_closure)
    door('ScheduleWork')


class Client(HttpClient):

  def Execute(self, request_context, delegate):
    SESSION.requests.append([request_context.url, delegate, False])
    door('Execute')


class Provider(InstrumentationProvider):

  def Log(self, log_level, line):
    door('Log')

  def RecordTraceEvent(self, event):
    pass

  def BeginFieldEvent(self, event, id):
    pass

  def EndFieldEvent(self, event, cancelled, id):
    pass


class Host(object):
  """Holds one manager and hands it its own bound methods as callbacks, so
  that the two form a cycle; at random its network delegate holds it too."""

  def __init__(self, rng):
    # Without the cycle, dropping the host frees its manager at once.
    self.cyclic = rng.random() < 0.5
    o = PushNotificationManagerOptions()
    o.vexil_stream_base_uri = u'https://stream.test'
    if rng.random() < 0.3:
      o.zorn_implementation_type = ZornImplementationType.VEXIL_CONNECTION
    o.exponential_backoff_start_ms = 10
    o.exponential_backoff_limit_ms = 100
    o.exponential_backoff_multiplier = 2
    network = Network()
    if self.cyclic and rng.random() < 0.5:
      network.host = self
    self.manager = PushNotificationManager(o, network, Metrics(),
                                           SESSION.executor, SESSION.client)
    self.ref = weakref.ref(self.manager)
    SESSION.managers.append(self.ref)
    self.callback = self.call if self.cyclic else Callback(self.ref)

  def call(self, *unused):
    try:
      gone = self.ref() is None
    except AttributeError:
      # Torn by the collector, which only frees this host with its manager.
      gone = True
    if gone:
      SESSION.failures.append('a callback after its manager was gone')
    door('callback')


class Callback(object):
  """A callback that does not hold its host."""

  def __init__(self, ref):
    self.ref = ref

  __call__ = Host.call.im_func


def registered():
  auth = ZornAuthData()
  auth.credentials.ParseFromString('\x0a\x02id\x12\x03sec\x1a\x01v')
  auth.token.ParseFromString('\x0a\x03tok\x10\x07')
  return auth


class Session(object):

  def __init__(self, rng):
    self.rng = rng
    self.door_chance = 0.25
    self.depth = 0
    self.failures = []
    self.tasks, self.requests, self.done = [], [], []
    self.listeners, self.managers = [], []
    self.executor, self.client = Executor(), Client()
    self.provider = Provider()
    self.host = None

  def door(self, name):
    if self.depth >= 2 or self.rng.random() >= self.door_chance:
      return
    self.depth += 1
    try:
      action = self.rng.choice(['collect', 'drop', 'drop_and_collect',
                                'call', 'answer', 'task', 'raise'])
      if action == 'raise':
        raise HostError(name)
      getattr(self, action)()
    finally:
      self.depth -= 1

  def collect(self):
    gc.collect()

  def drop(self):
    self.host = None

  def drop_and_collect(self):
    self.host = None
    gc.collect()

  def new(self):
    if self.host is None:
      self.host = Host(self.rng)

  def call(self):
    host = self.host
    if host is None:
      return
    rng, manager, callback = self.rng, host.manager, host.callback
    choice = rng.randrange(4)
    if choice == 0:
      manager.Start(rng.choice([ZornAuthData(), registered()]),
                    rng.choice([-1, 0, 1, 3]), callback, callback,
                    rng.choice([callback, None]))
    elif choice == 1:
      manager.Restart()
    elif choice == 2:
      manager.SubscribeToMyKesta(*rng.choice([(u'a', u's'), (u'', u'')]) +
                                 (callback,))
    else:
      manager.PurgeAuthData(rng.choice([ZornAuthData(), registered()]),
                            rng.choice([-1, 0, 2]), callback)

  def answer(self):
    if not self.requests:
      return
    rng = self.rng
    request = rng.choice(self.requests)
    url, delegate, coded = request
    if rng.random() < 0.05:
      # A request the host should have forgotten.
      if self.done:
        rng.choice(self.done).OnResponseComplete(rng.choice(STATUSES))
      return
    if not coded:
      request[2] = True
      choice = rng.random()
      if choice < 0.1:
        delegate.OnRequestDataRequested(rng.choice([0, 8, 4096]))
      elif choice < 0.15:
        delegate.IsOnline()
      delegate.OnResponseCodeReceived(rng.choice([200] * 8 + [401, 503, 0]))
    elif rng.random() < 0.5:
      delegate.OnResponseDataChunkReceived(self.body(url))
    else:
      self.requests.remove(request)
      self.done.append(delegate)
      delegate.OnResponseComplete(rng.choice(STATUSES))

  def body(self, url):
    rng = self.rng
    if rng.random() < 0.1:
      return rng.choice(['', '{', '\xff\x00garbage', '7\n[[1,[]]]'])
    if url.endswith('/bind') or '/bind?' in url:
      return '%d\n%s' % (len(STREAM_FRAME), STREAM_FRAME)
    if 'connectDownstream' in url:
      return CONNECTION_FRAME
    if url.endswith('/checkin'):
      return CHECKIN
    if url.endswith('/register'):
      return 'token=t1'
    return '{"token": "t1"}'

  def task(self):
    if self.tasks:
      self.tasks.pop(self.rng.randrange(len(self.tasks)))()

  def network(self):
    if self.listeners:
      self.rng.choice(self.listeners)(self.rng.random() < 0.8)

  def step(self, actions):
    try:
      getattr(self, self.rng.choice(actions))()
    except (HostError, RuntimeError, TypeError, AttributeError):
      # Raised on purpose by a hook, or by a host object the collector
      # tore; an unmade manager refuses calls with TypeError.
      sys.exc_clear()

  def run(self, steps):
    Instrumentation.Initialize(self.provider)
    self.step(['new'])
    self.step(['call'])
    actions = (['answer'] * 8 + ['task'] * 3 +
               ['network', 'call', 'call', 'drop', 'collect', 'new'])
    for _ in range(steps):
      self.step(actions)
    self.host = None
    gc.collect()
    for ref in self.managers:
      if ref() is not None:
        self.failures.append('a manager outlived its host')
    # Whatever the dead managers left with the host runs now, and must call
    # nothing.
    for _ in range(steps):
      self.step(['answer', 'answer', 'task', 'network', 'collect'])
    self.door_chance = 0
    for _ in range(200):
      if not self.requests and not self.tasks:
        break
      self.step(['answer', 'answer', 'task'])
    Instrumentation.Initialize(None)


def run_session(seed, number):
  """Runs one session in this process; returns its failures."""
  global SESSION
  rng = random.Random('%d/%d' % (seed, number))
  if number % 2:
    gc.set_threshold(1)
  SESSION = Session(rng)
  SESSION.run(steps=60)
  return SESSION.failures


class RandomHostTest(unittest.TestCase):

  def test_no_crash_and_no_callback_from_a_dead_manager(self):
    log = tempfile.TemporaryFile()
    failed = []
    for seed in SEEDS:
      for number in range(SESSIONS):
        log.seek(0)
        log.truncate()
        child = os.fork()
        if child == 0:
          code = 2
          try:
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
            failures = run_session(seed, number)
            for failure in failures:
              print failure
            code = 1 if failures else 0
          except BaseException:
            traceback.print_exc()
          finally:
            sys.stdout.flush()
            os._exit(code)
        _, status = os.waitpid(child, 0)
        if status != 0:
          log.seek(0)
          failed.append('seed %d session %d: %s\n%s' % (
              seed, number,
              'signal %d' % os.WTERMSIG(status) if os.WIFSIGNALED(status)
              else 'exit %d' % os.WEXITSTATUS(status),
              log.read()[-3000:]))
    self.assertEqual(failed, [], '\n'.join(failed[:3]) +
                     '\n%d sessions failed' % len(failed))


if __name__ == '__main__':
  unittest.main()
