# Calls into the module from greenlets that switch inside the module's calls
# into the host, as a host built on coroutines does when a hook waits on a
# socket: the calls of one thread then end in any order, a greenlet's
# frames hold another's while it runs, and a greenlet may stay inside a call
# for ever. Each case runs in a child interpreter, so that a crash fails
# that case alone.
import gc
import itertools
import time
import unittest
import weakref

# Installed by dev.sh for the suites: a missing package fails the suite.
import greenlet

from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import \
    PushNotificationManager
from orvo.invalidations.zorn import ZornAuthData
from orvo import test_hooks
from host_error_test import HostError, LosesTasks
from push_notification_manager_test import Client, Executor, Metrics, \
    Network, options, register, registered
from support import run_in_child


class Host(object):
  """One manager and its host objects; its network delegate, which the
  manager holds until it goes, tells when it has gone."""

  def __init__(self):
    self.network, self.client, self.executor = Network(), Client(), Executor()
    self.gone = weakref.ref(self.network)
    self.manager = PushNotificationManager(options(), self.network, Metrics(),
                                           self.executor, self.client)
    del self.network
    self.on_connection = None
    self.connections = []

  def start(self, auth_data):
    self.manager.Start(auth_data, -1, self.connected, lambda *unused: None,
                       None)

  def connected(self, status, unused_auth_data):
    self.connections.append(status)
    if self.on_connection:
      self.on_connection()

  def let_go_inside_its_own_work(self):
    """Ends the manager's connection and lets go of the manager from inside
    the callback that tells of it; returns whether the manager had gone by
    then and whether it has once the call returned."""
    seen = []

    def let_go():
      self.on_connection = None
      self.manager = None
      seen.append(self.gone() is None)

    self.on_connection = let_go
    _, bind = self.client.requests[-1]
    bind.OnResponseComplete(Status.GENERIC_ERROR)
    return seen + [self.gone() is None]


def reusable():
  """A token the stream channel connects with at once, after a log line."""
  auth = ZornAuthData()
  auth.token.ParseFromString('\x0a\x02t1')
  return auth


class Lines(InstrumentationProvider):

  def __init__(self, interleaving):
    InstrumentationProvider.__init__(self)
    self.interleaving = interleaving

  def Log(self, log_level, line):
    self.interleaving.door_of_running_manager()


class Interleaving(object):
  """Greenlets A and B each make one call into the module: a manager's
  Start ('manager', whose first log line is its door; the connection it
  opens after the door is made then) or a call in which native code calls a
  host hook, the door ('hook'). A enters first and its door switches to B.
  With `a_ends_first`, B's door switches back to A, so A's call ends while
  B's is under way; otherwise B's call ends inside A's. At its door each
  greenlet schedules a task whose ScheduleWork raises, so that it waits
  until its own greenlet's call returns, and on that greenlet, not for the
  other's; once it runs again, each raises an error that its own call must
  raise. With `outer`, the main greenlet runs all of it from inside a call
  of its own, which the tasks do not wait for either. With `frameless`,
  each greenlet runs the bound method itself, so that no Python frame lies
  beneath its call."""

  def __init__(self, kinds, a_ends_first, outer, frameless):
    self.kinds = dict(zip('AB', kinds))
    self.a_ends_first, self.outer = a_ends_first, outer
    self.hosts = {name: Host() for name in 'AB'}
    self.greenlets, self.arguments = {}, {}
    for name in 'AB':
      # Nothing but the host holds a manager: its bound method is held by
      # the greenlet until it starts.
      run, self.arguments[name] = (self.frameless_run(name) if frameless else
                                   (self.call, (name,)))
      self.greenlets[name] = greenlet.greenlet(run)
    self.passed, self.ran, self.raised = set(), [], {}
    self.ran_inside = []
    self.ran_before_outer_returned = None

  def frameless_run(self, name):
    """The bound method greenlet `name` runs, and its arguments."""
    if self.kinds[name] == 'manager':
      host = self.hosts[name]
      return host.manager.Start, (reusable(), -1, host.connected,
                                  lambda *unused: None, None)
    return test_hooks.CallHostInTurn, ([lambda: self.door(name)],)

  def switch_to(self, name):
    running = self.greenlets[name]
    running.switch(*(() if running else self.arguments.pop(name)))

  def door_of_running_manager(self):
    for name, running in self.greenlets.items():
      if running is greenlet.getcurrent() and self.kinds[name] == 'manager':
        self.door(name)

  def door(self, name):
    if name in self.passed:
      return
    self.passed.add(name)
    try:
      test_hooks.ScheduleCall(LosesTasks(), lambda: self.ran.append(
          (name, greenlet.getcurrent() is self.greenlets[name])))
    except HostError:
      pass
    self.ran_inside.extend(self.ran)
    if name == 'A':
      self.switch_to('B')
    elif self.a_ends_first:
      self.switch_to('A')
    raise HostError(name)

  def call(self, name):
    try:
      if self.kinds[name] == 'manager':
        self.hosts[name].start(reusable())
      else:
        test_hooks.CallHostInTurn([lambda: self.door(name)])
    except HostError as e:
      self.raised[name] = str(e)

  def resume(self, name):
    # A greenlet whose run raised hands the error to the main greenlet.
    try:
      self.switch_to(name)
    except HostError as e:
      for ended, running in self.greenlets.items():
        if running.dead and ended not in self.raised:
          self.raised[ended] = str(e)

  def run_greenlets(self):
    self.resume('A')
    for name in 'AB':
      while not self.greenlets[name].dead:
        self.resume(name)
    self.ran_before_outer_returned = list(self.ran)

  def run(self):
    """Returns what went wrong."""
    wrong = []
    lines = Lines(self)
    Instrumentation.Initialize(lines)
    if self.outer:
      test_hooks.CallHostInTurn([self.run_greenlets])
      if len(self.ran_before_outer_returned) != 2:
        wrong.append('a task waited for the main greenlet\'s call')
    else:
      self.run_greenlets()
    Instrumentation.Initialize(None)
    if self.raised != {'A': 'A', 'B': 'B'}:
      wrong.append('errors reached the calls %s' % self.raised)
    if self.ran_inside:
      wrong.append('tasks ran inside the calls that scheduled them %s' %
                   self.ran_inside)
    if sorted(self.ran) != [('A', True), ('B', True)]:
      wrong.append('the waiting tasks ran (on their own greenlet) %s' %
                   self.ran)
    for name in 'AB':
      if self.kinds[name] == 'manager':
        seen = self.hosts[name].let_go_inside_its_own_work()
        if seen != [False, True]:
          wrong.append('%s\'s connection is not tied to its manager '
                       '(gone inside, after: %s)' % (name, seen))
    wrong.extend(self.check_later_calls())
    return wrong

  def check_later_calls(self):
    """The calls the thread makes afterwards: a manager connects, a host
    error reaches its call, and a task whose scheduling raised runs when
    its call returns."""
    later = Host()
    later.start(ZornAuthData())
    register(later.client)
    _, bind = later.client.requests[-1]
    bind.OnResponseCodeReceived(200)
    if later.connections != [Status.SUCCESS]:
      yield 'a later manager connected %s' % later.connections
    ran = []
    try:
      test_hooks.ScheduleCall(LosesTasks(), lambda: ran.append(True))
      yield 'a later host error did not reach its call'
    except HostError:
      pass
    if ran != [True]:
      yield 'a later waiting task did not run'


def varint(n):
  out = ''
  while n >= 0x80:
    out += chr(n & 0x7f | 0x80)
    n >>= 7
  return out + chr(n)


def field(number, payload):
  """A length-delimited protocol buffer field."""
  return chr(number << 3 | 2) + varint(len(payload)) + payload


def stream_frame(n):
  text = ('[[0,[{"message_id":"m%d","from":"t%d","data":{"version":"%d"}}]]]'
          % (n, n, n))
  return '%d\n%s' % (len(text), text)


def connection_frame(n):
  message = (field(1, 'm%d' % n) +
             field(4, field(1, 'version') + field(2, str(n))) +
             field(6, 't%d' % n))
  return field(1, field(1, message))


def connection_auth():
  """Credentials and a fresh token: the connection channel connects with
  them at once."""
  auth = ZornAuthData()
  auth.credentials.ParseFromString('\x0a\x02id\x12\x03sec\x1a\x01v')
  auth.token.ParseFromString('\x0a\x02t1\x10' + varint(int(time.time() * 1000)))
  return auth


CHANNELS = {
    'stream': (ZornImplementationType.VEXIL_STREAM, reusable, stream_frame),
    'connection': (ZornImplementationType.VEXIL_CONNECTION, connection_auth,
                   connection_frame),
}


class Acknowledging(Client):
  """Answers every acknowledgement inside Execute, after calling `door`
  for the first one; keeps the downstream request."""

  def __init__(self):
    Client.__init__(self)
    self.door = None

  def Execute(self, request_context, delegate):
    if test_hooks.IsLongLived(request_context):
      self.requests.append((request_context, delegate))
      return
    door, self.door = self.door, None
    if door:
      door()
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseComplete(Status.SUCCESS)


def deliver(downstream, data):
  # Both greenlets deliver through this one function, from the same depth
  # of their stacks, so that their calls take the same stack addresses.
  downstream.OnResponseDataChunkReceived(data)


class SharedReader(object):
  """Greenlets A and B deliver to one downstream reader. B starts first and
  waits on the main greenlet; A, started from the same place, delivers two
  frames, and the acknowledgement of the first is the door: it switches to
  B, which delivers two more frames while A's read is under way and
  switches back. The stacks of A and B take turns on the same addresses:
  while B runs, A's frames hold B's."""

  def __init__(self, channel):
    kind, auth, self.frame = CHANNELS[channel]
    self.heard = []
    self.client = Acknowledging()
    self.manager = PushNotificationManager(
        options(zorn_implementation_type=kind), Network(), Metrics(),
        Executor(), self.client)
    self.manager.Start(auth(), -1, lambda *unused: None,
                       lambda topic, change_log: self.heard.append(
                           (topic, change_log)), None)
    _, self.downstream = self.client.requests[-1]
    self.downstream.OnResponseCodeReceived(200)
    self.main = greenlet.getcurrent()
    self.a = greenlet.greenlet(self.run_a)
    self.b = greenlet.greenlet(self.run_b)

  def frames(self, *numbers):
    return ''.join(self.frame(n) for n in numbers)

  def run_a(self):
    deliver(self.downstream, self.frames(1, 2))

  def run_b(self):
    self.main.switch()
    deliver(self.downstream, self.frames(3, 4))
    self.a.switch()

  def run(self):
    """Returns the changes heard."""
    self.b.switch()
    self.client.door = self.b.switch
    self.a.switch()
    self.b.switch()
    return self.heard


class Refusing(Executor):
  """Keeps the tasks it is handed, but for one it refuses once armed, as an
  executor whose timer thread cannot start."""

  def __init__(self):
    Executor.__init__(self)
    self.refuse = False

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    if self.refuse:
      self.refuse = False
      raise HostError('no timer thread')
    Executor.ScheduleWork(self, delay_ms, location, schedule_work_closure)


class WaitsInExecute(Acknowledging):
  """Runs a downstream request inside Execute, as a client on greenlets
  does: once `wait_on` names a greenlet, the next one waits there, switched
  to that greenlet, and the request stays unanswered."""

  def __init__(self):
    Acknowledging.__init__(self)
    self.wait_on = None

  def Execute(self, request_context, delegate):
    if self.wait_on and test_hooks.IsLongLived(request_context):
      wait_on, self.wait_on = self.wait_on, None
      wait_on.switch()
    Acknowledging.Execute(self, request_context, delegate)


class Connected(object):
  """A manager connected on the stream channel; each change it hears calls
  `on_change`."""

  def __init__(self, on_change=lambda: None, client=Acknowledging):
    self.client, self.executor = client(), Refusing()
    self.heard, self.on_change = [], on_change
    self.manager = PushNotificationManager(options(), Network(), Metrics(),
                                           self.executor, self.client)
    self.manager.Start(reusable(), -1, lambda *unused: None, self.notified,
                       None)
    self.downstream().OnResponseCodeReceived(200)

  def downstream(self):
    return self.client.requests[-1][1]

  def notified(self, unused_topic, change_log):
    self.heard.append(change_log)
    self.on_change()

  def push(self, n):
    self.downstream().OnResponseDataChunkReceived(stream_frame(n))

  def cut_and_push(self, n):
    """Cuts the downstream while the executor refuses the reconnect it
    schedules; once that call returns, answers the reconnect, if made, and
    pushes change `n`. Returns whether it was made."""
    before = len(self.client.requests)
    self.executor.refuse = True
    try:
      self.downstream().OnResponseComplete(Status.GENERIC_ERROR)
    except HostError:
      pass
    if self.executor.refuse or len(self.client.requests) == before:
      return False
    self.downstream().OnResponseCodeReceived(200)
    self.push(n)
    return True


def park(how, ran):
  """A greenlet left for ever inside a module call whose hook, after it
  scheduled a task that waits (its ScheduleWork raises), switched back to
  the main greenlet: 'held' by the caller, held only by a 'cycle' through
  its own frame, 'frameless' (it runs the module's function itself), or
  'killed' or 'collected' there. Returns a weak reference to it."""
  main = greenlet.getcurrent()
  leave = lambda: main.switch()

  def schedule():
    try:
      test_hooks.ScheduleCall(LosesTasks(), lambda: ran.append('parked'))
    except HostError:
      pass

  def cycle():
    # Held by this frame, which it holds.
    me = greenlet.getcurrent()
    test_hooks.CallHostInTurn([schedule, leave])

  if how == 'frameless':
    parked = greenlet.greenlet(test_hooks.CallHostInTurn)
    parked.switch([schedule, leave])
  else:
    parked = greenlet.greenlet(
        cycle if how == 'cycle' else
        lambda: test_hooks.CallHostInTurn([schedule, leave]))
    parked.switch()
  ref = weakref.ref(parked)
  if how in ('held', 'frameless'):
    HELD.append(parked)
  elif how == 'killed':
    parked.throw()
  del parked
  gc.collect()
  return ref


HELD = []

PARKED = ['held', 'cycle', 'frameless', 'killed', 'collected']


def retry_beside_parked(how, caller):
  """A manager's downstream is cut while its executor refuses the reconnect
  and a greenlet is parked (see park): from the main greenlet or from
  another ('greenlet'). Returns whether the parked greenlet is still
  there, whether its own task ran, whether the reconnect was made once the
  call that cut returned, and the changes heard on it."""
  ran = []
  parked = park(how, ran)
  host = Connected()
  cut = lambda: host.cut_and_push(1)
  reconnected = cut() if caller == 'main' else greenlet.greenlet(cut).switch()
  return parked() is not None, ran, reconnected, host.heard


def beside_a_suspended_callback():
  """Two managers driven from greenlets of one thread: A's notification
  callback switches back to the main greenlet and stays suspended, while
  B's downstream is cut and its executor refuses the reconnect. Returns
  whether B reconnected and what each manager heard, before A's callback
  goes on and after."""
  main = greenlet.getcurrent()
  a, b = Connected(on_change=main.switch), Connected()
  notifying = greenlet.greenlet(lambda: a.push(1))
  notifying.switch()
  suspended = a.heard[:]
  reconnected = greenlet.greenlet(lambda: b.cut_and_push(1)).switch()
  before = (reconnected, suspended, b.heard[:])
  a.on_change = lambda: None
  notifying.switch()
  a.push(2)
  return before, (a.heard, b.heard, notifying.dead)


# Made once: constructing one is a call into the module, whose return would
# run what is due.
LOSES_TASKS = LosesTasks()


def refused(task):
  """Hands `task` to an executor that refuses it: it waits."""
  try:
    test_hooks.ScheduleCall(LOSES_TASKS, task)
  except HostError:
    pass


def due_behind_one_that_waits(how):
  """Three refused tasks due at once (a waiting task scheduled them), when a
  greenlet's last call returns: the first leaves a refused task of its own
  and switches back to the main greenlet, where its greenlet is left
  'held' for ever, 'killed', 'collected', or 'resumed' once the main
  greenlet's next call returned, a call whose own task waits for its
  return too. Returns what had run once the greenlet's call was left, just
  before the main greenlet's next call, and after it and any resumption;
  the tasks but the first tell whether they ran on the main greenlet."""
  main = greenlet.getcurrent()
  ran = []

  def behind(name):
    return lambda: ran.append((name, greenlet.getcurrent() is main))

  def first():
    ran.append('first')
    refused(behind('left by first'))
    main.switch()
    ran.append('first went on')

  refused(lambda: [refused(task) for task in (first, behind('second'),
                                              behind('third'))])
  waiting = greenlet.greenlet(test_hooks.SiteLocation)
  waiting.switch()
  left = ran[:]
  if how == 'held':
    HELD.append(waiting)
  elif how == 'killed':
    waiting.throw()
  if how != 'resumed':
    del waiting
    gc.collect()
  before = ran[:]
  refused(behind('own'))
  if how == 'resumed':
    waiting.switch()
  return left, before, ran


def retry_behind_one_waiting_in_execute():
  """Managers A and B on one thread. One call of a greenlet cuts A's
  downstream and then B's while both executors refuse the reconnects they
  schedule, so both wait for that call to return; there A's reconnect goes
  first, and A's client runs the request inside Execute, where the greenlet
  waits for good. Returns whether B reconnected once the main greenlet's
  next call returned, and what B heard of a change pushed then."""
  a, b = Connected(client=WaitsInExecute), Connected()
  a.client.wait_on = greenlet.getcurrent()

  def cut(host):
    host.executor.refuse = True
    try:
      host.downstream().OnResponseComplete(Status.GENERIC_ERROR)
    except HostError:
      pass

  before = len(b.client.requests)
  waiting = greenlet.greenlet(test_hooks.CallHostInTurn)
  waiting.switch([lambda: cut(a), lambda: cut(b)])
  HELD.append(waiting)
  test_hooks.SiteLocation()
  reconnected = len(b.client.requests) > before
  if reconnected:
    b.downstream().OnResponseCodeReceived(200)
    b.push(1)
  return reconnected, b.heard


# What a case of a collection that lets go of a manager saw, in order; in a
# child interpreter of its own.
EVENTS = []
# The number of the case's collection under way, if any.
UNDER_WAY = []
NUMBERS = itertools.count(1)


class Freed(object):
  """A callable that only the manager it is handed to holds, and that the
  collector does not track (no instance variables): it goes exactly when the
  manager's references are released, and notes which of the case's
  collections was under way then (None: none) and whether on the main
  greenlet."""
  __slots__ = ()
  name = 'first'

  def __call__(self, *unused):
    pass

  def __del__(self):
    EVENTS.append(('freed', self.name, UNDER_WAY[-1] if UNDER_WAY else None,
                   greenlet.getcurrent().parent is None))


class SecondFreed(Freed):
  __slots__ = ()
  name = 'second'


class Finalizer(object):
  """Untracked too: switches to the case's worker greenlet when the cycle
  holding it is cleared."""
  __slots__ = ()

  def __del__(self):
    EVENTS.append('finalizer')
    WORKER[0].switch()


WORKER = []


def nested(depth, then):
  """Calls `then` `depth` Python frames deeper: the stacks of the greenlets
  a case switches between overlap in as many ways."""
  return nested(depth - 1, then) if depth else then()


def collect(depth):
  def collection():
    UNDER_WAY.append(next(NUMBERS))
    EVENTS.append(('collect', UNDER_WAY[-1]))
    gc.collect()
    EVENTS.append(('collected', UNDER_WAY.pop()))
  nested(depth, collection)


class WaitsOnce(Client):
  """Keeps every request; once `wait_on` names a greenlet, the next
  long-lived one runs inside Execute, as a client on greenlets runs it, and
  waits there: switched to that greenlet."""

  def __init__(self):
    Client.__init__(self)
    self.wait_on = None

  def Execute(self, request_context, delegate):
    Client.Execute(self, request_context, delegate)
    if self.wait_on and test_hooks.IsLongLived(request_context):
      wait_on, self.wait_on = self.wait_on, None
      wait_on.switch()


class Session(object):
  """A host object outside the manager's own that holds it, as a pool or a
  session does."""

  def callback(self, *unused):
    pass


class Cycle(object):
  """Garbage of its own."""

  def __init__(self, **attributes):
    self.__dict__.update(attributes)
    self.me = self


def started(session, through, freed=Freed, finalizer=None):
  """A manager, held by `session`, started with a `freed` as its failure
  callback, and with `session`'s method as its other callbacks when
  `through` (the cycle then passes through the manager). Its connection,
  once its registration is answered, waits in Execute on the greenlet
  running now. A `finalizer` lies in a cycle made right after the manager:
  the collector clears it after the manager and before the callables the
  manager took. Returns the registration's delegate."""
  client = WaitsOnce()
  session.manager = PushNotificationManager(options(), Network(), Metrics(),
                                            Executor(), client)
  Cycle(finalizer=finalizer)
  callback = session.callback if through else Session().callback
  session.manager.Start(ZornAuthData(), -1, callback, callback, freed())
  (_, registration), = client.requests
  client.wait_on = greenlet.getcurrent()
  return registration


def work(depth, registrations):
  """A worker greenlet: answers each registration `depth` frames deep, and
  goes inside the manager's work until its connection stops waiting."""
  try:
    for registration in registrations:
      nested(depth, lambda: register_with(registration))
  except greenlet.GreenletExit:
    EVENTS.append('killed')
    raise


def register_with(registration):
  registration.OnResponseCodeReceived(200)
  registration.OnResponseDataChunkReceived('{"token": "t1"}')
  registration.OnResponseComplete(Status.SUCCESS)


def killed_inside(shape, worker_depth, collector_depth):
  """A worker greenlet waits inside a manager's work, and a session holds
  both; the main greenlet drops them and collects. The manager holds the
  session through its callbacks ('through') or not ('around': the session
  holds itself); either way the collection lets go of the manager and
  kills the worker. Then a call into the module returns, the worker, if
  alive, goes on, and the main greenlet collects again. Returns what
  happened."""

  def wait_inside():
    session = Session()
    registration = started(session, shape == 'through')
    if shape == 'around':
      session.me = session
    session.worker = greenlet.greenlet(work)
    session.worker.switch(worker_depth, [registration])
    return weakref.ref(session.worker)

  worker = wait_inside()
  collect(collector_depth)
  test_hooks.SiteLocation()
  EVENTS.append('returned')
  if worker() is not None:
    worker().switch()
    EVENTS.append('went on')
  collect(0)
  return EVENTS


def switched_by_a_finalizer(case, collector_depth):
  """A worker greenlet waits inside the work of a manager held only by a
  cycle through it, and the main greenlet collects. A finalizer the
  collection runs switches to the worker, whose call returns ('pending').
  Or ('enters') a weak reference's callback the collection runs first
  switches to the worker, whose call returns and which then answers the
  registration of a second manager, found unreachable too, which runs
  nothing; the finalizer, run once the collection let go of that manager,
  switches to the worker, which has ended. Then a call into the module
  returns and the main greenlet collects again. Returns what happened."""
  worker = greenlet.greenlet(work)
  WORKER.append(worker)

  def entered(unused_ref):
    EVENTS.append('weakref')
    worker.switch()

  def wait_inside():
    first = Session()
    registrations = [started(first, True, finalizer=(
        Finalizer() if case == 'pending' else None))]
    if case == 'enters':
      # Started here, its connection waits on the main greenlet: inside the
      # callback, by then.
      second = Session()
      registrations.append(started(second, True, SecondFreed, Finalizer()))
      HELD.append(weakref.ref(second.manager, entered))
    worker.switch(0, registrations)

  wait_inside()
  collect(collector_depth)
  test_hooks.SiteLocation()
  EVENTS.append('returned')
  collect(0)
  return EVENTS


def holding(freed):
  """A callable the collector tracks, whose going frees `freed`."""
  return lambda *unused: freed


def completed_by_a_callback(collector_depth):
  """A manager held only by a cycle through its network delegate waits for
  the answer to its purge, whose callback holds a Freed, and the main
  greenlet collects. A weak reference's callback the collection runs
  switches to a worker greenlet that answers the purge and lets go of the
  request, with the last native copy of the purge's callback. Then a call
  into the module returns and the main greenlet collects again. Returns
  what happened."""
  requests = []

  def complete():
    request = requests.pop()
    request.OnResponseCodeReceived(200)
    request.OnResponseDataChunkReceived('token=deleted')
    request.OnResponseComplete(Status.SUCCESS)
    EVENTS.append('completed')

  worker = greenlet.greenlet(complete)

  def wait():
    session, network, client = Session(), Network(), Client()
    network.session = session
    session.manager = PushNotificationManager(
        options(zorn_implementation_type=(
            ZornImplementationType.VEXIL_CONNECTION)),
        network, Metrics(), Executor(), client)
    session.manager.PurgeAuthData(registered(), -1, holding(Freed()))
    requests.append(client.requests.pop()[1])
    HELD.append(weakref.ref(session.manager,
                            lambda unused_ref: worker.switch()))

  wait()
  collect(collector_depth)
  test_hooks.SiteLocation()
  EVENTS.append('returned')
  collect(0)
  return EVENTS


# The host calls a let-go manager makes, by name, from the moment the host
# drops it.
CALLS = []
# What the host's own work through the module did.
OWN_WORK = []


def own_work():
  """The host's own work through the module, from inside a hook of a
  manager it let go of: a call that calls the host back, and a task."""
  test_hooks.CallHostInTurn([lambda: OWN_WORK.append('call')])
  executor = Executor()
  test_hooks.ScheduleCall(executor, lambda: OWN_WORK.append('task'))
  for _, task in executor.tasks:
    task()


class Counted(object):
  """Mixed into a host object: each hook the manager calls is noted in
  CALLS (a torn object's too) before the object's own hook runs."""

  def __getattribute__(self, name):
    if name in ('IsOnline', 'RecordVentorHttpError',
                'ListenForNetworkStatusChange', 'RecordAssertion',
                'ScheduleWork', 'Execute', 'Log'):
      CALLS.append(name)
    return object.__getattribute__(self, name)


class CountedNetwork(Counted, Network):
  pass


class CountedMetrics(Counted, Metrics):
  pass


class CountedExecutor(Counted, Executor):
  pass


class ParkingLines(Counted, InstrumentationProvider):
  """Writes lines as a handler on greenlets does that waits for its file:
  once armed, the next line written on a greenlet other than the main one
  waits there, switched to the main greenlet, until resumed."""

  def __init__(self):
    InstrumentationProvider.__init__(self)
    self.armed = False

  def Log(self, log_level, line):
    if self.armed and greenlet.getcurrent().parent is not None:
      self.armed = False
      greenlet.getcurrent().parent.switch()
      own_work()


class Parks(Counted, Client):
  """Runs a downstream request that a greenlet other than the main one
  makes inside Execute, as a client on greenlets does: it waits there,
  switched to the main greenlet, until resumed once the service answered;
  it then hands the manager the 200 and the end (CANCELLED if the manager
  asked for it, else a drain) and returns. Every other request it keeps."""

  def Execute(self, request_context, delegate):
    Client.Execute(self, request_context, delegate)
    if (not test_hooks.IsLongLived(request_context) or
        greenlet.getcurrent().parent is None):
      return
    greenlet.getcurrent().parent.switch()
    own_work()
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseComplete(Status.CANCELLED if
                                delegate.ShouldCancelRequest() else
                                Status.SUCCESS)


class Owner(object):
  """An application object as hosts write it: it holds its manager and
  hands it its own bound methods; with `through` 'network' its network
  delegate refers back to it too."""

  def __init__(self, channel, through):
    kind, auth, _ = CHANNELS[channel]
    network, self.client = CountedNetwork(), Parks()
    self.executor = CountedExecutor()
    if through == 'network':
      network.owner = self
    self.manager = PushNotificationManager(
        options(zorn_implementation_type=kind), network, CountedMetrics(),
        self.executor, self.client)
    self.manager.Start(auth(), -1, self.connected, self.notified, Freed())

  def connected(self, *unused):
    CALLS.append('on_connection_callback')

  def notified(self, *unused):
    CALLS.append('notification_callback')


def let_go_while_parked(channel, through, parked_in, collector_depth):
  """An owner's manager connects at once. A worker greenlet waits inside a
  call of the manager's: it runs the retry of a cut downstream, whose new
  downstream waits inside Execute ('Execute'), or it cuts the downstream,
  and the line that tells of the error waits ('Log'). The main greenlet
  drops the owner and collects, then resumes the worker, whose call
  returns, after the host's own work from inside the hook. Returns whether
  the request under way was told to end once the collection was over, what
  happened (see Freed), the owners left, the host calls the manager made
  from the drop on, and what the host's own work did."""
  lines = ParkingLines()
  Instrumentation.Initialize(lines)
  owner = Owner(channel, through)
  _, downstream = owner.client.requests[-1]
  if parked_in == 'Execute':
    downstream.OnResponseComplete(Status.GENERIC_ERROR)
    (_, retry), = owner.executor.tasks
    del owner.executor.tasks[:]
    worker = greenlet.greenlet(retry)
    worker.switch()
    _, downstream = owner.client.requests[-1]
    del retry
  else:
    # Run by the greenlet itself, with no Python frame beneath the call.
    lines.armed = True
    worker = greenlet.greenlet(downstream.OnResponseComplete)
    worker.switch(Status.GENERIC_ERROR)
  del owner, CALLS[:]
  collect(collector_depth)
  cancelled = downstream.ShouldCancelRequest()
  worker.switch()
  EVENTS.append('returned')
  owners = [o for o in gc.get_objects() if isinstance(o, Owner)]
  return cancelled, EVENTS, len(owners), CALLS, OWN_WORK


class InterleavedCallsTest(unittest.TestCase):

  def test_calls_that_end_in_any_order(self):
    failed = []
    for kinds in [('manager', 'manager'), ('manager', 'hook'),
                  ('hook', 'manager'), ('hook', 'hook')]:
      for a_ends_first, outer, frameless in itertools.product(
          (True, False), repeat=3):
        case = (kinds, a_ends_first, outer, frameless)
        out, err, code = run_in_child(
            'from greenlet_test import *\n'
            'print Interleaving(%r, %r, %r, %r).run()\n' % case)
        # Less the lines that go to standard error when a log hook raises.
        err = [line for line in err.splitlines() if line[:1] != '[']
        if (code, out) != (0, '[]\n'):
          failed.append('%s: exit %d %s\n%s' % (case, code, out,
                                                '\n'.join(err[-20:])))
    self.assertEqual(failed, [], '\n'.join(failed))


class WaitingTaskTest(unittest.TestCase):
  """A task whose ScheduleWork raised waits for the calls of the greenlet it
  came on, never for another greenlet's suspended call, which may never
  return."""

  def test_a_retry_runs_beside_a_parked_greenlet(self):
    failed = []
    for how, caller in itertools.product(PARKED, ('main', 'greenlet')):
      out, err, code = run_in_child(
          'from greenlet_test import *\n'
          'print retry_beside_parked(%r, %r)\n' % (how, caller))
      gone = how in ('killed', 'collected')
      # A parked greenlet's own task waits for its call; one that is
      # killed or collected leaves nothing waiting.
      expected = '(%s, %s, True, [2L])\n' % (not gone,
                                             ['parked'] if gone else [])
      if (code, out) != (0, expected):
        failed.append('%s from %s: exit %d %s%s' % (how, caller, code, out,
                                                    err[-2000:]))
    self.assertEqual(failed, [], '\n'.join(failed))

  def test_a_manager_hears_its_change_beside_another_suspended(self):
    out, err, code = run_in_child(
        'from greenlet_test import *\n'
        'print beside_a_suspended_callback()\n')
    self.assertEqual((code, out),
                     (0, '((True, [2L], [2L]), ([2L, 3L], [2L], True))\n'),
                     out + err[-2000:])


class DueTaskTest(unittest.TestCase):
  """Tasks that wait for no call run one at a time: one that makes its
  greenlet wait, perhaps for ever, holds back no other, which runs at the
  next return of any greenlet's last call."""

  def test_a_task_behind_one_that_waits_runs_at_the_next_return(self):
    failed = []
    # In the order they became due, the call's own behind the rest.
    after = ("'first', ('second', True), ('third', True), "
             "('left by first', True), ('own', True)")
    for how in ['held', 'killed', 'collected', 'resumed']:
      out, err, code = run_in_child(
          'from greenlet_test import *\n'
          'print due_behind_one_that_waits(%r)\n' % how)
      expected = "(['first'], ['first'], [%s%s])\n" % (
          after, ", 'first went on'" if how == 'resumed' else '')
      if (code, out) != (0, expected):
        failed.append('%s: exit %d %s%s' % (how, code, out, err[-2000:]))
    self.assertEqual(failed, [], '\n'.join(failed))

  def test_a_retry_behind_one_waiting_in_execute_goes_out(self):
    out, err, code = run_in_child(
        'from greenlet_test import *\n'
        'print retry_behind_one_waiting_in_execute()\n')
    self.assertEqual((code, out), (0, '(True, [2L])\n'), out + err[-2000:])


class CollectionTest(unittest.TestCase):
  """The collector keeps the lists of what it found unreachable on the stack
  of the greenlet that collects, until the collection is over. A manager's
  host objects are never freed on another greenlet while a collection is
  under way: a manager the collection lets go of with a call waiting inside
  it on another greenlet is released once that call returns, and a release
  that comes due during a collection waits for a later return into the
  module. Judged by when a callable only the manager holds is freed, over
  depths of both stacks where they overlap in every way."""

  def check(self, call, cases, expected):
    failed = []
    for case in cases:
      out, err, code = run_in_child('from greenlet_test import *\n'
                                    'print %s%r\n' % (call, case))
      if (code, out) != (0, '%s\n' % expected(*case)):
        failed.append('%s: exit %d %s%s' % (case, code, out, err[-1000:]))
    self.assertEqual(failed, [], '\n'.join(failed))

  def test_a_greenlet_the_collection_kills_inside_the_manager(self):
    # Its release waits for the collection to be over.
    self.check('killed_inside', itertools.product(
        ['through', 'around'], [0, 3], range(9)),
               lambda *unused_case: [
                   ('collect', 1), 'killed', ('collected', 1),
                   ('freed', 'first', None, True), 'returned',
                   ('collect', 2), ('collected', 2)])

  def test_a_finalizer_switches_to_a_greenlet_inside_a_manager(self):
    def expected(case, unused_collector_depth):
      after = ['returned', ('collect', 2), ('collected', 2)]
      if case == 'pending':
        # The call returns during the collection: the release waits.
        return [('collect', 1), 'finalizer', ('collected', 1),
                ('freed', 'first', None, True)] + after
      # No call is inside either manager once the collection lets go of
      # them: both go there, on its own greenlet.
      return [('collect', 1), 'weakref', ('freed', 'first', 1, True),
              ('freed', 'second', 1, True), 'finalizer',
              ('collected', 1)] + after

    self.check('switched_by_a_finalizer', itertools.product(
        ['pending', 'enters'], range(6)), expected)

  def test_a_greenlet_lets_go_of_a_callback_inside_the_collection(self):
    # It goes with the manager, which the collection lets go of on its own
    # greenlet.
    self.check('completed_by_a_callback', [(0,), (3,)],
               lambda unused_depth: [
                   ('collect', 1), 'completed', ('freed', 'first', 1, True),
                   ('collected', 1), 'returned', ('collect', 2),
                   ('collected', 2)])


class LetGoWhileParkedTest(unittest.TestCase):
  """An owner that holds its manager and hands it its own bound methods,
  dropped while a call of the manager's waits in a hook on another greenlet
  (a client on greenlets runs its requests inside Execute, a log handler
  waits for its file), goes at the first collection: the manager stops at
  once, tells its request under way to end and calls nothing in the host
  from then on, also as the waiting call returns into it, while what the
  host itself does through the module from inside that hook goes on; what
  it held is freed once that call returned, outside any collection."""

  def test_an_owner_dropped_while_its_manager_waits_in_a_hook(self):
    failed = []
    expected = (True, [('collect', 1), ('collected', 1),
                       ('freed', 'first', None, False), 'returned'], 0, [],
                ['call', 'task'])
    for case in itertools.product(sorted(CHANNELS), ['callbacks', 'network'],
                                  ['Execute', 'Log'], [0, 3]):
      out, err, code = run_in_child('from greenlet_test import *\n'
                                    'print let_go_while_parked%r\n' % (case,))
      if (code, out) != (0, '%s\n' % (expected,)):
        failed.append('%s: exit %d %s%s' % (case, code, out, err[-1000:]))
    self.assertEqual(failed, [], '\n'.join(failed))


class SharedReaderTest(unittest.TestCase):

  def test_every_frame_once_in_order(self):
    for channel in sorted(CHANNELS):
      out, err, code = run_in_child(
          'from greenlet_test import *\n'
          'print SharedReader(%r).run()\n' % channel)
      # Less the module's log lines, which go to standard error.
      err = [line for line in err.splitlines() if line[:1] != '[']
      self.assertEqual(
          (code, out),
          (0, "[(u't1', 2L), (u't2', 3L), (u't3', 4L), (u't4', 5L)]\n"),
          '%s: exit %d %s\n%s' % (channel, code, out, '\n'.join(err[-20:])))


if __name__ == '__main__':
  unittest.main()
