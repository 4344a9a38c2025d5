# Push notification managers driven by seeded random hosts. The driver
# answers requests, runs tasks, reports network changes and calls the
# managers in random order; every hook the managers call (delegates,
# executor, client, log provider, callbacks) may at random collect garbage,
# drop the manager, call it or drive more work from inside, or raise. So may
# the finalizers and the weak references' callbacks of host objects, which
# also collect. In some sessions two more host threads drive managers of
# their own whose hooks block, so that a call of another thread is always
# under way, and the driver forks while they are inside. Each session runs in
# its own forked child, so that a crash fails one session and names it. No
# session may crash, and no callback nor any other hook of a manager may be
# called once its manager's weak references read None: once its object is
# gone, or once the collector has found it unreachable, before it clears
# the cycle, whatever call is still under way inside it. A manager let go
# of goes once no call is under way inside it, whatever the other threads
# do. In other sessions the driver's steps run on greenlets that switch from
# inside any hook, so that calls of one thread end in any order, and now and
# then leave one there for ever; the executor there refuses more tasks,
# which then run as calls return, and their hooks wait more often, a second
# manager's ahead of the host's at times. A host error must leave nothing
# stuck: every twentieth step, a host that answers everything finds its
# manager connected unless it was told why not, a pushed change reaches it,
# and a purge is answered.
#
# ORVO_RANDOM_HOST_SEEDS (comma-separated) explores other seeds;
# ORVO_RANDOM_HOST_SESSIONS sets the sessions per seed.
import functools
import gc
import os
import random
import signal
import sys
import tempfile
import threading
import traceback
import unittest
import weakref

import greenlet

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
from orvo import test_hooks
from support import Turns

SEEDS = [int(seed) for seed in
         os.environ.get('ORVO_RANDOM_HOST_SEEDS', '1,2').split(',')]
SESSIONS = int(os.environ.get('ORVO_RANDOM_HOST_SESSIONS', '250'))
SESSION_SECONDS = 120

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


def door(name, owner=None):
  """Called first by every hook: at random, the host acts from inside.
  `owner`, a weak reference to the manager whose hook it is, if known."""
  if owner is not None and owner() is None:
    SESSION.failures.append('%s called once its manager was gone' % name)
  if SESSION.blocking_threads.at(name):
    return
  SESSION.greenlets.at_door(name, owner)
  SESSION.door(name)


class Owned(object):
  """A hook object of one manager, which its host names once it made the
  manager (or None: not yet, or the collector tore it)."""
  owner = None


class Network(Owned, NetworkDelegate):

  def IsOnline(self):
    door('IsOnline', self.owner)
    return SESSION.settling or SESSION.rng.random() < 0.8

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    door('RecordVentorHttpError', self.owner)

  def ListenForNetworkStatusChange(self, callback):
    SESSION.listeners.append(callback)
    door('ListenForNetworkStatusChange', self.owner)
    callback(SESSION.rng.random() < 0.8)


class Metrics(Owned, MetricsDelegate):

  def RecordAssertion(self, location):
    door('RecordAssertion', self.owner)


class Executor(Owned, TaskExecutor):

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    SESSION.lose('ScheduleWork')
    SESSION.tasks.append(schedule_work_closure)
    door('ScheduleWork', self.owner)


class Client(Owned, HttpClient):

  def Execute(self, request_context, delegate):
    SESSION.lose('Execute')
    SESSION.requests.append([request_context.url, delegate, False,
                             self.owner])
    door('Execute', self.owner)


class Provider(InstrumentationProvider):

  def Log(self, log_level, line):
    door('Log')

  def RecordTraceEvent(self, event):
    pass

  def BeginFieldEvent(self, event, id):
    pass

  def EndFieldEvent(self, event, cancelled, id):
    pass


def options(rng):
  o = PushNotificationManagerOptions()
  o.vexil_stream_base_uri = u'https://stream.test'
  if rng.random() < 0.3:
    o.zorn_implementation_type = ZornImplementationType.VEXIL_CONNECTION
  o.exponential_backoff_start_ms = 10
  o.exponential_backoff_limit_ms = 100
  o.exponential_backoff_multiplier = 2
  return o


class Finalizer(object):
  """Held by a host object; acts as the host from inside that object's
  release. Its class gives it no instance variables, so the collector does
  not track it: it runs when whatever holds it lets go, also while the
  collector clears a cycle (one it tracked would end in gc.garbage)."""
  __slots__ = ()

  def __del__(self):
    door('__del__')


def collected(unused_ref):
  """A weak reference's callback: acts as the host, and collects."""
  door('weakref')
  if SESSION.on_driver_thread():
    gc.collect()


def furnish(rng, *objects):
  """At random, gives each host object a finalizer and a weak reference
  whose callback collects, and lets go of a manager never made."""
  for obj in objects:
    if hasattr(obj, '__dict__') and rng.random() < 0.3:
      obj.finalizer = Finalizer()
    if rng.random() < 0.3:
      SESSION.weak_references.append(weakref.ref(obj, collected))
  if rng.random() < 0.2:
    # Released at once, its native part never made.
    SESSION.weak_references.append(weakref.ref(
        object.__new__(PushNotificationManager), collected))


class Host(object):
  """Holds one manager and hands it its own bound methods as callbacks, so
  that the two form a cycle; at random its network delegate holds it too."""

  def __init__(self, rng):
    # Without the cycle, dropping the host frees its manager at once.
    self.cyclic = rng.random() < 0.5
    network, metrics = Network(), Metrics()
    if self.cyclic and rng.random() < 0.5:
      network.host = self
    executor, client = Executor(), Client()
    self.manager = PushNotificationManager(options(rng), network, metrics,
                                           executor, client)
    self.ref = weakref.ref(self.manager)
    for hooks in (network, metrics, executor, client):
      hooks.owner = self.ref
    SESSION.managers.append(self.ref)
    self.callback = self.call if self.cyclic else Callback(self.ref)
    furnish(rng, self, self.manager, network, metrics, self.callback)

  def call(self, *unused):
    try:
      gone = self.ref() is None
    except AttributeError:
      # Torn by the collector, which only frees this host with its manager.
      gone = True
    if gone:
      SESSION.failures.append('a callback after its manager was gone')
    door('callback', None if gone else self.ref)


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


class Heard(object):
  """A callback of a manager as the host hands it over: records what the
  manager tells the host, then calls the host's own callback."""

  def __init__(self, kind, ref, callback):
    self.kind, self.ref, self.callback = kind, ref, callback

  def __call__(self, *args):
    SESSION.heard.append((self.ref, self.kind, args))
    self.callback(*args)


def honest_body(url):
  """The reply of a service that works."""
  if url.endswith('/checkin'):
    return CHECKIN
  if url.endswith('/register'):
    return 'token=t1'
  return '{"token": "t1"}'


def downstream(url):
  return '/bind' in url or 'connectDownstream' in url


def frame(url):
  """One change, as the downstream request of `url` carries it."""
  if 'connectDownstream' in url:
    return CONNECTION_FRAME
  return '%d\n%s' % (len(STREAM_FRAME), STREAM_FRAME)


class HostErrors(object):
  """Hooks that raise before the host keeps anything (a thread or a timer
  that cannot start), host callbacks handed to native delegates, and the
  check that a host error left nothing stuck. Mixed into Session."""

  def lose(self, name):
    """Raises from Execute or ScheduleWork before the request or the task is
    kept, at random, and every time while the session refuses that hook."""
    if name == self.refusing or (self.door_chance and
                                 self.rng.random() < self.losses[name]):
      raise HostError('%s lost' % name)

  def hand_callbacks(self, delegate):
    """The host's own callables, which the native delegate calls back and
    which may act from inside or raise."""
    rng = self.rng
    if rng.random() < 0.5:
      delegate.OnRequestDataRequestedAsync(rng.choice([0, 4096]),
                                           lambda *unused: door('body'))
    else:
      delegate.FlushReceivedDataChunksAsync(lambda: door('flush'))

  def operation(self, host, kind, failure_callback=False):
    """Notes the newest host call of a start, a restart or a purge on the
    manager of `host`, which decides what the manager must do next; for a
    start, whether it gave a failure callback, through which the manager
    tells the host it gave up."""
    if kind == 'start':
      self.started[host.ref] = failure_callback
    self.operations[host.ref] = (kind, len(self.heard))

  def expects_connection(self, host):
    kind, start = self.operations.get(host.ref, (None, 0))
    return (kind in ('start', 'restart') and self.started.get(host.ref) and
            not self.since(host, start, 'failure'))

  def since(self, host, start, kind):
    return [args for ref, heard_kind, args in self.heard[start:]
            if ref is host.ref and heard_kind == kind]

  def settle(self):
    """Answers as a host whose services work: every request succeeds, the
    downstream requests stay open until the manager ends them, every task
    runs, the network is online. Returns the open downstream requests."""
    for listener in list(self.listeners):
      listener(True)
    idle = 0
    for _ in range(100):
      answered = 0
      for request in list(self.requests):
        url, delegate, coded, _ = request
        if coded == 'open' and not delegate.ShouldCancelRequest():
          continue
        answered += 1
        if not coded:
          request[2] = 'open' if downstream(url) else True
          delegate.OnResponseCodeReceived(200)
          if request[2] == 'open':
            continue
          delegate.OnResponseDataChunkReceived(honest_body(url))
        self.requests.remove(request)
        delegate.OnResponseComplete(
            Status.CANCELLED if delegate.ShouldCancelRequest() else
            Status.SUCCESS)
      tasks, self.tasks = self.tasks, []
      for task in tasks:
        task()
      if not answered and not tasks:
        break
      # A topic request waiting for its rate limit posts its task again and
      # again; nothing else is left once only that happens.
      idle = idle + 1 if not answered else 0
      if idle == 3:
        break
    return [r for r in self.requests if r[2] == 'open']

  def push_change(self, opened):
    start = len(self.heard)
    for url, delegate, _, _ in opened:
      delegate.OnResponseDataChunkReceived(frame(url))
    self.settle()
    return start

  def check_nothing_stuck(self):
    """A pause in the random phase: no hook raises, and the host works. Its
    manager must be connected unless it was told why not (a final failure,
    a purge), a change pushed then must reach it, a purge must be answered,
    and after a Restart (or a first Start) it must connect and hear of the
    next change."""
    chance, self.door_chance = self.door_chance, 0
    self.settling = True
    try:
      if self.host is not None:
        self.check_host_is_served(self.host)
    finally:
      self.settling = False
      self.door_chance = chance

  def check_host_is_served(self, host):
    opened = self.settle()
    kind, start = self.operations.get(host.ref, (None, 0))
    if self.expects_connection(host):
      connections = self.since(host, start, 'connection')
      if not connections or connections[-1][0] != Status.SUCCESS:
        self.failures.append('stuck: not connected after %s (%s)' % (
            kind, [str(c[0]) for c in connections]))
        return
      if not self.since(host, self.push_change(opened), 'notification'):
        self.failures.append('stuck: a change after %s did not arrive' % kind)
        return
    elif kind == 'purge' and not self.since(host, start, 'purge'):
      self.failures.append('stuck: the purge was not answered')
      return
    heard = lambda kind: Heard(kind, host.ref, lambda *unused: None)
    self.operation(host, 'purge')
    host.manager.PurgeAuthData(registered(), 0, heard('purge'))
    self.settle()
    if not self.since(host, self.operations[host.ref][1], 'purge'):
      self.failures.append('stuck: a purge was not answered')
      return
    if host.ref in self.started:
      self.operation(host, 'restart')
      host.manager.Restart()
    else:
      self.operation(host, 'start', True)
      host.manager.Start(ZornAuthData(), -1, heard('connection'),
                         heard('notification'), heard('failure'))
    start = self.operations[host.ref][1]
    opened = self.settle()
    connections = self.since(host, start, 'connection')
    if not connections or connections[-1][0] != Status.SUCCESS:
      self.failures.append('stuck: not connected after a Restart (%s)' %
                           [str(c[0]) for c in connections])
      return
    if not self.since(host, self.push_change(opened), 'notification'):
      self.failures.append('stuck: a change after a Restart did not arrive')
      return
    if self.started[host.ref]:
      self.check_refused_reconnect(host)

  def check_refused_reconnect(self, host):
    """The open downstream requests are cut while the executor refuses
    every task (its ScheduleWork raises): the manager reconnects once the
    call that cut returns, and hears the next change, unless it told the
    host it gave up. Those of the host come last: on greenlets one call
    cuts them all, and a hook of another manager's reconnect, due before
    the host's, may wait there, for ever at times."""
    start = len(self.heard)
    opened = sorted((r for r in self.requests if r[2] == 'open'),
                    key=lambda r: r[3] is host.ref)
    self.refusing = 'ScheduleWork'
    try:
      for request in opened:
        self.requests.remove(request)
      self.greenlets.in_one_call([functools.partial(cut, request[1])
                                  for request in opened], host.ref)
    finally:
      self.refusing = None
    if not (self.since(host, self.push_change(self.settle()), 'notification')
            or self.since(host, start, 'failure')):
      self.failures.append('stuck: no reconnect after a cut whose retry '
                           'was refused')


def cut(delegate):
  try:
    delegate.OnResponseComplete(Status.GENERIC_ERROR)
  except HostError:
    pass


class QuietExecutor(TaskExecutor):

  def __init__(self):
    TaskExecutor.__init__(self)
    self.tasks = []

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    self.tasks.append(schedule_work_closure)


class QuietClient(HttpClient):

  def __init__(self):
    HttpClient.__init__(self)
    self.delegates = []

  def Execute(self, request_context, delegate):
    self.delegates.append(delegate)


class BlockingNetwork(NetworkDelegate):
  """Probes the network: blocks in turn with the other thread."""

  def __init__(self, threads, me):
    NetworkDelegate.__init__(self)
    self.threads, self.me = threads, me

  def IsOnline(self):
    self.threads.turns.block(self.me)
    return True

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    pass

  def ListenForNetworkStatusChange(self, callback):
    callback(True)


def ignore(*unused):
  pass


class BlockingThreads(object):
  """Two host threads beside the driver, each driving managers of its own
  one at a time, whose hooks block (IsOnline as a network probe would, log
  lines as a slow file would) until the other thread is inside a hook too:
  from start() to stop(), a call of one of them is under way at every
  moment. A manager either lets go of outside its calls must be gone at
  once. Each holds its manager where a forked child can let go of it while
  the thread is inside the manager's work (a delegate call), and a weak
  reference to its metrics delegate, which no Python frame holds and which
  goes with the manager, where the child can tell."""

  def __init__(self, rng):
    self.rngs = [random.Random(rng.random()) for _ in range(2)]
    self.managers, self.metrics = [None, None], [None, None]
    self.failures = []
    self.turns = Turns(self.drive)
    self.start, self.stop = self.turns.start, self.turns.stop

  @property
  def running(self):
    return self.turns.running

  def at(self, name):
    """True on one of these threads, where a log line blocks and the host
    does nothing else."""
    me = self.turns.me()
    if me is None:
      return False
    if name == 'Log':
      self.turns.block(me)
    return True

  def manager(self, me, rng, executor, client):
    # Made here, so that no frame of the thread holds the metrics delegate
    # once the manager is in its slot.
    metrics = MetricsDelegate()
    self.metrics[me] = weakref.ref(metrics)
    return PushNotificationManager(options(rng), BlockingNetwork(self, me),
                                   metrics, executor, client)

  def drive(self, me):
    rng = self.rngs[me]
    try:
      while self.running:
        executor, client = QuietExecutor(), QuietClient()
        self.managers[me] = self.manager(me, rng, executor, client)
        self.managers[me].Start(rng.choice([ZornAuthData(), registered()]),
                                -1, ignore, ignore, None)
        for delegate in client.delegates[:rng.randrange(3)]:
          delegate.OnResponseComplete(rng.choice(STATUSES))
        for task in executor.tasks[:rng.randrange(3)]:
          task()
        self.managers[me] = None
        if self.metrics[me]() is not None:
          self.failures.append('a manager let go of outside its calls '
                               'outlived them')
    except BaseException:
      self.failures.append(traceback.format_exc())
      self.turns.stop()


class NoThreads(object):
  """What a session without the blocking threads has in their place."""
  running = False
  failures = ()

  def start(self):
    pass

  def stop(self):
    pass

  def at(self, unused_name):
    return False


class Probe(object):
  """An object the collector tracks."""


def collector_free():
  """Whether the collector is free to collect, as it is not while a
  finalizer it runs is under way: a greenlet left in one for ever would
  stop it for good."""
  probe = Probe()
  probe.self = probe
  ref = weakref.ref(probe)
  del probe
  gc.collect(0)
  return ref() is None


class HostGreenlets(object):
  """Three greenlets beside the driver's that run its steps, one at a time
  each, and from inside any hook switch back to the driver at random, as
  hooks that wait on a socket do. The driver goes on with another
  greenlet's step, or resumes one left inside its hook, so that calls into
  the module of several greenlets are under way at once and end in any
  order. Before a check the driver lets each greenlet finish its step.

  Now and then a greenlet inside a hook the module called is left there
  for ever (parked), and a new one takes its place: held by the session,
  held only by a cycle through its own frame, which greenlet cannot
  collect, or dropped, when greenlet kills it. No frame of a greenlet holds
  it but where a cycle is meant. Hooks of tasks that a call runs as it
  returns wait and park more often: those of the tasks due behind them
  must run all the same."""

  def __init__(self, rng):
    self.rng = rng
    self.driver = greenlet.getcurrent()
    self.workers = [greenlet.greenlet(self.work) for _ in range(3)]
    # The greenlets left inside a step, in a list so that a seed replays.
    self.inside = []
    self.switching = True
    # The manager a check judges, while only the hooks of other managers'
    # due tasks may wait.
    self.judging = None
    self.parked = []

  def work(self, actions):
    while True:
      self.inside.append(greenlet.getcurrent())
      SESSION.step(actions)
      if parked():
        # Killed, and the error ended where a finalizer's errors end.
        return
      self.inside.remove(greenlet.getcurrent())
      actions = self.driver.switch()

  def step(self, session, actions):
    worker = self.rng.choice(self.workers)
    if worker in self.inside:
      worker.switch()
    else:
      worker.switch(actions)

  def at_door(self, name, owner):
    me = greenlet.getcurrent()
    if not self.switching or me is self.driver or parked():
      return
    # A hook of a task that a call runs as it returns, with no other hook
    # under way on this greenlet: nothing but the owner's work waits here.
    in_due_task = (owner is not None and not getattr(me, 'depth', 0) and
                   test_hooks.InRoundOfDueTasks())
    if self.judging and (not in_due_task or owner is self.judging):
      return
    chance = self.rng.random()
    # Waits anywhere, inside a finalizer or a weak reference's callback the
    # collector runs too, but parks nowhere the collector is under way: a
    # greenlet left there for ever would stop it for good.
    if (chance < (0.1 if in_due_task else 0.01) and
        name not in ('__del__', 'weakref') and collector_free()):
      self.park(owner if in_due_task else None)
    elif chance < (0.5 if in_due_task else 0.3):
      self.driver.switch()

  def park(self, owner):
    how = self.rng.choice(['held', 'cycle', 'dropped'])
    me = greenlet.getcurrent()
    me.parked = True
    self.inside.remove(me)
    if me in self.workers:
      self.workers[self.workers.index(me)] = greenlet.greenlet(self.work)
    SESSION.parks(owner)
    if how == 'held':
      self.parked.append(greenlet.getcurrent())
    elif how == 'cycle':
      # Held by this frame, which it holds.
      me = greenlet.getcurrent()
    # Back here only to be killed: GreenletExit.
    self.driver.switch()

  def finish(self):
    self.switching = False
    while self.inside:
      self.inside[0].switch()
    self.switching = True

  def in_one_call(self, calls, judged):
    """Makes `calls` inside one call into the module, on a greenlet of
    their own, where only hooks of the tasks due as the call returns may
    wait (switch back here, to be resumed by the next finish) or park,
    those of managers other than `judged`: the driver goes on meanwhile."""
    def run():
      me = greenlet.getcurrent()
      self.inside.append(me)
      try:
        test_hooks.CallHostInTurn(calls)
      except HostError:
        pass
      self.inside.remove(me)

    self.judging = judged
    try:
      greenlet.greenlet(run).switch()
    finally:
      self.judging = None


def parked():
  """Whether the running greenlet was parked (and is killed if it runs)."""
  return getattr(greenlet.getcurrent(), 'parked', False)


class NoGreenlets(object):
  """What a session without host greenlets has in their place."""

  def step(self, session, actions):
    session.step(actions)

  def at_door(self, unused_name, unused_owner):
    pass

  def finish(self):
    pass

  def in_one_call(self, calls, unused_judged):
    for call in calls:
      call()


class BesideThreads(object):
  """A session's part that runs it beside the blocking threads and forks
  while they are inside their calls."""

  def on_driver_thread(self):
    return threading.current_thread() is self.driver

  def run_beside_threads(self, steps):
    # Only the driver collects: a collection that a blocking thread started
    # could be under way when the driver forks, and a child would inherit
    # it unfinished.
    gc.disable()
    self.blocking_threads = BlockingThreads(self.rng)
    self.blocking_threads.start()
    try:
      self.run(steps)
    finally:
      self.blocking_threads.stop()
      self.failures.extend(self.blocking_threads.failures)

  def fork(self):
    """The child, where the blocking threads' calls never return, lets go
    of its managers as the parent would, and of those of the blocking
    threads, and goes on."""
    threads = self.blocking_threads
    if not threads.running:
      return
    child = os.fork()
    if child == 0:
      code = 2
      try:
        signal.alarm(SESSION_SECONDS)
        self.host = None
        gc.collect()
        code = 3 if any(ref() is not None for ref in self.managers) else 0
        for i in range(2):
          if threads.managers[i] is None:
            continue
          manager = weakref.ref(threads.managers[i])
          threads.managers[i] = None
          # Unless the thread's frame holds it, the manager is gone, and
          # the calls its thread was making inside it must not keep it.
          if manager() is None and threads.metrics[i]() is not None:
            code = 4
        for _ in range(20):
          self.step(['answer', 'answer', 'task', 'collect'])
      except BaseException:
        traceback.print_exc()
      finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)
    _, status = os.waitpid(child, 0)
    if status != 0:
      self.failures.append(
          'a child forked beside blocking threads: %s' %
          {3 << 8: 'a manager outlived its host',
           4 << 8: 'a manager outlived the calls of a thread it lacks'}.get(
               status, status))


class Session(HostErrors, BesideThreads):

  def __init__(self, rng):
    self.rng = rng
    self.door_chance = 0.25
    self.failures = []
    self.tasks, self.requests, self.done = [], [], []
    self.listeners, self.managers = [], []
    self.provider = Provider()
    self.host = None
    # On greenlets, see new_neighbour.
    self.neighbour = None
    # What the managers told the host: (weak reference to the manager, kind,
    # arguments), in order.
    self.heard = []
    self.operations, self.started = {}, {}
    self.settling = False
    # The hook that raises every time (Execute, ScheduleWork), if any.
    self.refusing = None
    # How often each raises otherwise, while hooks may raise.
    self.losses = {'Execute': 0.1, 'ScheduleWork': 0.1}
    self.weak_references = []
    self.driver, self.blocking_threads = threading.current_thread(), NoThreads()
    self.greenlets = NoGreenlets()
    # The managers alive when a greenlet was parked, which may be inside one
    # of them for ever.
    self.kept_by_parked = set()

  def door(self, name):
    # How deep the running greenlet's stack is in doors: a greenlet parked
    # inside one leaves the others' depth alone.
    depth = getattr(greenlet.getcurrent(), 'depth', 0)
    if depth >= 2 or self.rng.random() >= self.door_chance:
      return
    greenlet.getcurrent().depth = depth + 1
    try:
      action = self.rng.choice(['collect', 'drop', 'drop_and_collect',
                                'call', 'answer', 'task', 'raise'])
      if action == 'raise':
        raise HostError(name)
      getattr(self, action)()
    finally:
      greenlet.getcurrent().depth -= 1

  def parks(self, owner):
    """A greenlet is left inside a call for ever, perhaps one of the host's
    manager, which then never goes and may wait for ever: the host is
    dropped, and the check judges those made later, whose work nothing
    the parked greenlet left under way may hold up. Parked inside a task
    of manager `owner` that a call ran as it returned, it holds up that
    manager's work alone: unless that is the host's, the check goes on
    judging the host, whose tasks may have been due behind it. Its frames
    may hold any manager of the moment."""
    if owner is None or (self.host is not None and owner is self.host.ref):
      self.host = None
    self.kept_by_parked.update(id(ref) for ref in self.managers
                               if ref() is not None)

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

  def new_neighbour(self):
    """A second manager beside the host's for the whole session, never
    judged: tasks of both wait in the same lists, the neighbour's ahead of
    the host's at times."""
    neighbour = self.neighbour = Host(self.rng)
    heard = lambda kind: Heard(kind, neighbour.ref, neighbour.callback)
    neighbour.manager.Start(registered(), -1, heard('connection'),
                            heard('notification'), None)

  def call(self):
    host = self.host
    if self.neighbour is not None and self.rng.random() < 0.3:
      host = self.neighbour
    if host is None:
      return
    rng, manager = self.rng, host.manager
    heard = lambda kind: Heard(kind, host.ref, host.callback)
    choice = rng.randrange(4)
    if choice == 0:
      auth_data, max_retries = (rng.choice([ZornAuthData(), registered()]),
                                rng.choice([-1, 0, 1, 3]))
      failure = rng.choice([heard('failure')] * 3 + [None])
      self.operation(host, 'start', failure is not None)
      manager.Start(auth_data, max_retries, heard('connection'),
                    heard('notification'), failure)
    elif choice == 1:
      self.operation(host, 'restart')
      manager.Restart()
    elif choice == 2:
      manager.SubscribeToMyKesta(*rng.choice([(u'a', u's'), (u'', u'')]) +
                                 (heard('subscription'),))
    else:
      auth_data, max_retries = (rng.choice([ZornAuthData(), registered()]),
                                rng.choice([-1, 0, 2]))
      self.operation(host, 'purge')
      manager.PurgeAuthData(auth_data, max_retries, heard('purge'))

  def answer(self):
    if not self.requests:
      return
    rng = self.rng
    request = rng.choice(self.requests)
    url, delegate, coded, _ = request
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
      elif choice < 0.2:
        self.hand_callbacks(delegate)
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
    return frame(url) if downstream(url) else honest_body(url)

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
    if isinstance(self.greenlets, HostGreenlets):
      self.step(['new_neighbour'])
    actions = (['answer'] * 8 + ['task'] * 3 +
               ['network', 'call', 'call', 'drop', 'collect', 'new', 'fork'])
    for step in range(steps):
      self.greenlets.step(self, actions)
      if step % 20 == 19:
        self.greenlets.finish()
        self.check_nothing_stuck()
    self.greenlets.finish()
    self.host = self.neighbour = None
    gc.collect()
    for ref in self.managers:
      if ref() is not None and id(ref) not in self.kept_by_parked:
        self.failures.append('a manager outlived its host')
    # Whatever the dead managers left with the host runs now, and must call
    # nothing.
    for _ in range(steps):
      self.greenlets.step(self, ['answer', 'answer', 'task', 'network',
                                 'collect'])
    self.greenlets.finish()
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
  if number % 4 == 2:
    SESSION.run_beside_threads(steps=60)
  else:
    if number % 4 == 0:
      SESSION.greenlets = HostGreenlets(rng)
      # Tasks left to wait for a return, where their hooks wait too.
      SESSION.losses['ScheduleWork'] = 0.3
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
            # A session that hangs (a collector's list made circular by a
            # double release, blocking threads that never take their turn)
            # fails as killed by SIGALRM instead of holding up the suite.
            signal.alarm(SESSION_SECONDS)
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
