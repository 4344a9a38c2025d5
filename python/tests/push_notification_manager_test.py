# orvo.invalidations.push_notification_manager: the options record and the
# manager, driven by Python host objects without any socket.
import gc
import os
import sys
import thread
import threading
import unittest
import weakref

from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import LogLevel
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import \
    PushNotificationManager, PushNotificationManagerOptions
from orvo.invalidations.zorn import NetworkDelegate, ZornAuthData
from orvo import test_hooks
from support import assert_pure_virtual
from support import run_in_child
from support import Turns

MODULE = 'orvo.invalidations.push_notification_manager'


class Network(NetworkDelegate):

  def __init__(self, online=True):
    NetworkDelegate.__init__(self)
    self.online = online
    self.listeners = []
    self.errors = []

  def IsOnline(self):
    return self.online

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    self.errors.append(http_code)

  def ListenForNetworkStatusChange(self, callback):
    self.listeners.append(callback)
    callback(self.online)


class Metrics(MetricsDelegate):

  def __init__(self):
    MetricsDelegate.__init__(self)
    self.assertions = []

  def RecordAssertion(self, location):
    self.assertions.append(location.ToString())


class Executor(TaskExecutor):

  def __init__(self):
    TaskExecutor.__init__(self)
    self.tasks = []

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    self.tasks.append((delay_ms, schedule_work_closure))


class Client(HttpClient):

  def __init__(self):
    HttpClient.__init__(self)
    self.requests = []

  def Execute(self, request_context, delegate):
    self.requests.append((request_context, delegate))


def answer_everything(executor, client):
  """Completes every request the client holds and runs every task the
  executor holds, as a host whose work goes on would."""
  for _ in range(100):
    if not client.requests and not executor.tasks:
      return
    requests, client.requests = client.requests, []
    for context, delegate in requests:
      delegate.OnResponseCodeReceived(200)
      delegate.OnResponseDataChunkReceived(
          'token=t1' if context.url.endswith('/register') else
          '{"token": "t1"}')
      delegate.OnResponseComplete(Status.SUCCESS)
    tasks, executor.tasks = executor.tasks, []
    for _, closure in tasks:
      closure()


def registered():
  """Auth data of a complete registration."""
  auth = ZornAuthData()
  auth.credentials.ParseFromString('\x0a\x02id\x12\x03sec\x1a\x01v')
  auth.token.ParseFromString('\x0a\x03tok\x10\x07')
  return auth


# What a host hands the manager a callable through: the channel the manager
# uses, and the call given the host and the callable. Each leaves the manager
# waiting for an answer.
CALLBACK_USES = [
    ('Start', ZornImplementationType.VEXIL_STREAM,
     lambda host, callback: host.manager.Start(
         ZornAuthData(), -1, callback, callback, callback)),
    ('SubscribeToMyKesta', ZornImplementationType.VEXIL_STREAM,
     lambda host, callback: host.manager.SubscribeToMyKesta(
         u'access', u'subscriber', callback)),
    ('PurgeAuthData', ZornImplementationType.VEXIL_CONNECTION,
     lambda host, callback: host.manager.PurgeAuthData(
         registered(), -1, callback)),
]


class LettingGoHost(object):
  """A host that lets go of its manager the first time the manager calls the
  hook named `door` after arming: it drops its only reference ('drop'), or,
  holding the manager only through a cycle with a host object, collects
  garbage ('collect'). It then fills the heap, so that memory freed under the
  manager's own frames is overwritten. Counts the callbacks that arrive after
  the manager object is gone."""

  def __init__(self, door, release):
    self.door, self.release = door, release
    self.armed = self.released = False
    self.late_callbacks = 0
    host = self

    class Hooked(object):
      # Mixed into each host object: every hook passes its door first.
      def door(self, name):
        host.at(name)

    class Net(Hooked, Network):
      def RecordVentorHttpError(self, zorn_implementation_type, http_code):
        self.door('RecordVentorHttpError')

    class Assertions(Hooked, Metrics):
      def RecordAssertion(self, location):
        self.door('RecordAssertion')

    class Tasks(Hooked, Executor):
      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        Executor.ScheduleWork(self, delay_ms, location, schedule_work_closure)
        self.door('ScheduleWork')

    class Requests(Hooked, Client):
      def Execute(self, request_context, delegate):
        Client.Execute(self, request_context, delegate)
        self.door('Execute')

    class Lines(Hooked, InstrumentationProvider):
      def Log(self, log_level, line):
        self.door('Log')

    network, self.executor, self.client = Net(), Tasks(), Requests()
    self.provider = Lines()
    assertions = Assertions()
    self.manager = PushNotificationManager(
        options(), network, assertions, self.executor, self.client)
    self.ref = weakref.ref(self.manager)
    if release == 'collect':
      # Through an object the door's hook does not run on: one whose method
      # runs is not garbage.
      holder = assertions if door == 'RecordVentorHttpError' else network
      holder.manager = self.manager

  def at(self, name):
    if not self.armed or name != self.door:
      return
    self.armed = False
    if self.release == 'collect':
      gc.collect()
    else:
      self.manager = None
    self.released = self.ref() is None
    self.heap = ['\xff' * size for size in range(64, 4096, 4)]

  def callback(self, name):
    def call(*unused):
      if self.ref() is None:
        self.late_callbacks += 1
      self.at(name)
    return call

  def run(self):
    """Starts the manager and drives it through every door from the host's
    side (requests and tasks), never through a call on the manager."""
    # Only the door collects: a collection the interpreter starts by itself
    # could free the cycle before the door is reached.
    gc.disable()
    Instrumentation.Initialize(self.provider)
    self.manager.Start(ZornAuthData(), -1,
                       self.callback('on_connection_callback'),
                       self.callback('notification_callback'), None)
    if self.release == 'collect':
      self.manager = None
    self.armed = True
    (_, subscribe), = self.client.requests
    subscribe.OnResponseCodeReceived(200)
    subscribe.OnResponseDataChunkReceived('{"token": "t1"}')
    self.call(subscribe.OnResponseComplete, Status.SUCCESS)
    if len(self.client.requests) > 1:
      _, bind = self.client.requests[1]
      self.call(bind.OnResponseCodeReceived, 200)
      frame = '[[0,[{"message_id":"m","from":"K","data":{"version":"1"}}]]]'
      self.call(bind.OnResponseDataChunkReceived,
                '%d\n%s' % (len(frame), frame))
      if len(self.client.requests) > 2:
        _, ack = self.client.requests[2]
        self.call(ack.OnResponseCodeReceived, 200)
        self.call(ack.OnResponseComplete, Status.SUCCESS)
      self.call(bind.OnResponseComplete, Status.GENERIC_ERROR)
    tasks, self.executor.tasks = self.executor.tasks, []
    for _, closure in tasks:
      self.call(closure)
    for _, delegate in self.client.requests[3:]:
      # A code that is no code: an assertion, then a service error.
      self.call(delegate.OnResponseCodeReceived, 0)
      self.call(delegate.OnResponseComplete, Status.GENERIC_ERROR)
    Instrumentation.Initialize(None)
    self.manager = None
    gc.collect()
    self.call(answer_everything, self.executor, self.client)
    gc.enable()

  def call(self, function, *args):
    # The collector clears the host objects of the cycle it frees (their
    # dictionaries, their classes): the manager's last frames may find them
    # torn and raise.
    try:
      function(*args)
    except Exception:
      if self.release != 'collect' or not self.released:
        raise
      sys.exc_clear()


class Relay(object):
  """Two threads that call into the module in turn, each call's log line
  blocking until the other thread is inside a call of its own: from start()
  to stop(), a call of another thread is under way at every moment, as in a
  host whose hooks block (a log written to a slow file, a network probe)."""

  def __init__(self):
    self.turns = Turns(self.call)
    self.provider = RelayLines(self)

  def start(self):
    Instrumentation.Initialize(self.provider)
    self.turns.start()

  def stop(self):
    self.turns.stop()
    Instrumentation.Initialize(None)

  def call(self, me):
    while self.turns.running:
      test_hooks.LogLine(LogLevel.kError, 'relay %d' % me)

  def log(self):
    me = self.turns.me()
    if me is not None:
      self.turns.block(me)


class RelayLines(InstrumentationProvider):

  def __init__(self, relay):
    InstrumentationProvider.__init__(self)
    self.relay = relay

  def Log(self, log_level, line):
    self.relay.log()


def register(client):
  """Answers the registration of a started manager, which then opens its
  connection."""
  _, subscribe = client.requests[0]
  subscribe.OnResponseCodeReceived(200)
  subscribe.OnResponseDataChunkReceived('{"token": "t1"}')
  subscribe.OnResponseComplete(Status.SUCCESS)


# The host hooks the manager calls with its own code on the stack.
DOORS = ['Log', 'Execute', 'on_connection_callback', 'notification_callback',
         'ScheduleWork', 'RecordAssertion', 'RecordVentorHttpError']


def options(**fields):
  result = PushNotificationManagerOptions()
  result.vexil_stream_base_uri = u'https://stream.test'
  result.exponential_backoff_start_ms = 10
  result.exponential_backoff_limit_ms = 100
  result.exponential_backoff_multiplier = 2
  for name, value in fields.items():
    setattr(result, name, value)
  return result


class OptionsTest(unittest.TestCase):

  def test_defaults(self):
    o = PushNotificationManagerOptions()
    self.assertEqual(o.zorn_token_ttl_secs, 604800)
    self.assertIsInstance(o.zorn_token_ttl_secs, long)
    self.assertEqual(o.zorn_web_api_key, u'')
    self.assertIsInstance(o.zorn_web_api_key, unicode)
    self.assertEqual(o.zorn_implementation_type,
                     ZornImplementationType.VEXIL_STREAM)
    for field in ('exponential_backoff_start_ms',
                  'exponential_backoff_limit_ms',
                  'exponential_backoff_multiplier'):
      self.assertEqual(getattr(o, field), 0L)
      self.assertIsInstance(getattr(o, field), long)
    for field in ('vexil_stream_base_uri', 'vexil_connection_base_uri',
                  'device_checkin_base_uri', 'device_registration_base_uri',
                  'salvik_base_uri'):
      self.assertTrue(getattr(o, field).startswith(u'https://'), field)
    self.assertFalse(hasattr(o, 'zorn_authorized_entity'))

  def test_fields_convert_on_assignment(self):
    o = PushNotificationManagerOptions()
    view = o.zorn_implementation_type
    o.zorn_implementation_type = ZornImplementationType.VEXIL_CONNECTION
    self.assertEqual(view, ZornImplementationType.VEXIL_CONNECTION)
    o.app_identifier = 'org.example'
    self.assertEqual(o.app_identifier, u'org.example')
    self.assertIsInstance(o.app_identifier, unicode)
    with self.assertRaises(TypeError):
      o.zorn_implementation_type = 2
    with self.assertRaises(TypeError):
      o.zorn_token_ttl_secs = 1.5


class ConstructionTest(unittest.TestCase):

  def test_none_is_refused_for_each_interface(self):
    parts = [Network(), Metrics(), Executor(), Client()]
    for i in range(4):
      args = list(parts)
      args[i] = None
      with self.assertRaises(TypeError) as raised:
        PushNotificationManager(options(), *args)
      self.assertTrue(str(raised.exception).startswith(
          '__init__(): incompatible constructor arguments.'))

  def test_zero_backoff_values_are_reported_and_the_manager_still_built(self):
    metrics = Metrics()
    o = options(exponential_backoff_start_ms=0, exponential_backoff_limit_ms=0,
                exponential_backoff_multiplier=0)
    manager = PushNotificationManager(o, Network(), metrics, Executor(),
                                      Client())
    self.assertIsNotNone(manager)
    self.assertEqual(len(metrics.assertions), 3)

  def test_network_delegate_is_asked_and_listened_to(self):
    network = Network(online=False)
    manager = PushNotificationManager(options(), network, Metrics(),
                                      Executor(), Client())
    self.assertEqual(len(network.listeners), 1)
    self.assertEqual(network.listeners[0].__doc__.splitlines()[0],
                     '(arg0: bool) -> None')
    network.listeners[0](True)
    network.listeners[0](True)
    del manager

  def test_missing_or_bad_is_online_fails_the_constructor(self):
    class NoIsOnline(NetworkDelegate):

      def RecordVentorHttpError(self, zorn_implementation_type, http_code):
        pass

      def ListenForNetworkStatusChange(self, callback):
        pass

    class ListIsOnline(NoIsOnline):

      def IsOnline(self):
        return [1]

    assert_pure_virtual(
        self, 'NetworkDelegate::IsOnline',
        lambda: PushNotificationManager(options(), NoIsOnline(), Metrics(),
                                        Executor(), Client()))
    with self.assertRaises(RuntimeError):
      PushNotificationManager(options(), ListIsOnline(), Metrics(),
                              Executor(), Client())

  def test_the_is_online_answer_converts_to_bool(self):
    class Quiet(Network):
      # Reports nothing, so the first answer of IsOnline is all the manager
      # knows about the network.
      def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)

    for answer, online in [(True, True), (1, True), (False, False),
                           (0, False), (None, False)]:
      executor, client = Executor(), Client()
      manager = PushNotificationManager(options(), Quiet(answer), Metrics(),
                                        executor, client)
      manager.Start(ZornAuthData(), -1, lambda *unused: None,
                    lambda *unused: None, lambda *unused: None)
      before = len(executor.tasks)
      (_, delegate), = client.requests
      delegate.OnResponseComplete(Status.UNAVAILABLE_WHILE_OFFLINE)
      # Online, the retry goes to the executor; offline, it waits for the
      # next network report.
      self.assertEqual(len(executor.tasks) - before, 1 if online else 0,
                       repr(answer))
      del manager, delegate

  def test_no_attribute_can_be_set(self):
    manager = PushNotificationManager(options(), Network(), Metrics(),
                                      Executor(), Client())
    for name in ('extra', '__dict__', 'Start'):
      with self.assertRaises(AttributeError):
        setattr(manager, name, {})

  def test_an_unknown_attribute_is_refused_in_the_interpreters_words(self):
    manager = PushNotificationManager(options(), Network(), Metrics(),
                                      Executor(), Client())
    with self.assertRaises(AttributeError) as raised:
      manager.extra = 1
    self.assertEqual(
        str(raised.exception),
        "'%s.PushNotificationManager' object has no attribute 'extra'" %
        MODULE)

  def test_what_the_manager_holds_is_out_of_reach_of_python_code(self):
    # The manager has no dictionary to name, replace or clear; a subclass's
    # attributes are its own, whatever their names. A callable made after
    # one was released never receives that one's calls.
    out, err, code = run_in_child(
        'from push_notification_manager_test import *\n'
        'class Host(PushNotificationManager):\n'
        '  def __init__(self, *args):\n'
        '    PushNotificationManager.__init__(self, *args)\n'
        '    self._host_objects = self._callbacks = "mine"\n'
        'executor, client, calls = Executor(), Client(), set()\n'
        'manager = Host(options(), Network(), Metrics(), executor, client)\n'
        'manager.Start(ZornAuthData(), -1,\n'
        '              lambda *unused: calls.add("connection"), None, None)\n'
        'manager._callbacks = ()\n'
        'gc.collect()\n'
        'manager.SubscribeToMyKesta(u"access", u"subscriber",\n'
        '                           lambda *unused: calls.add("subscribed"))\n'
        'answer_everything(executor, client)\n'
        'print manager._host_objects, manager._callbacks, sorted(calls)\n'
        'plain = PushNotificationManager(options(), Network(), Metrics(),\n'
        '                                Executor(), Client())\n'
        'for name in ("_host_objects", "_callbacks", "__dict__"):\n'
        '  try:\n'
        '    object.__setattr__(plain, name, None)\n'
        '  except AttributeError:\n'
        '    print "refused",\n'
        'print hasattr(plain, "__dict__")\n')
    self.assertEqual(
        (code, out),
        (0, "mine () ['connection']\nrefused refused refused False\n"), err)

  def test_constructed_again_from_inside_its_constructor(self):
    # The constructor that finishes last finds the object made: the first
    # native manager stays, and the object is released as any other.
    out, err, code = run_in_child(
        'from push_notification_manager_test import *\n'
        'class Again(Network):\n'
        '  def IsOnline(self):\n'
        '    if not hasattr(self, "done"):\n'
        '      self.done = True\n'
        '      manager.__init__(options(), Network(), Metrics(), Executor(),\n'
        '                       inner)\n'
        '    return True\n'
        'inner, outer = Client(), Client()\n'
        'manager = object.__new__(PushNotificationManager)\n'
        'manager.__init__(options(), Again(), Metrics(), Executor(), outer)\n'
        'manager.Start(ZornAuthData(), -1, len, len, None)\n'
        'del manager\n'
        'gc.collect()\n'
        'print len(inner.requests), len(outer.requests)\n')
    self.assertEqual((code, out), (0, '1 0\n'), err)

  def test_the_manager_keeps_its_host_objects_alive(self):
    parts = [Network(), Metrics(), Executor(), Client()]
    refs = map(weakref.ref, parts)
    manager = PushNotificationManager(options(), *parts)
    del parts
    gc.collect()
    self.assertTrue(all(r() is not None for r in refs))
    del manager
    gc.collect()
    self.assertTrue(all(r() is None for r in refs))


class CycleTest(unittest.TestCase):

  def test_a_host_object_that_refers_to_its_manager_is_collected(self):
    class Manager(PushNotificationManager):
      pass

    for cls in (PushNotificationManager, Manager):
      network = Network()
      manager = cls(options(), network, Metrics(), Executor(), Client())
      network.manager = manager
      if cls is Manager:
        # Through the subclass's own dictionary too.
        manager.network = network
      refs = [weakref.ref(manager), weakref.ref(network)]
      del manager, network
      gc.collect()
      self.assertEqual([r() for r in refs], [None, None], cls)

  def test_a_host_whose_methods_are_the_callbacks_is_collected(self):
    # As a real host does: it holds the manager and hands it its own bound
    # methods. Nothing answers the manager's work before the host is dropped;
    # once the host is collected, what its executor and client still hold
    # runs and must call nothing.
    calls = []

    class Host(object):

      def __init__(self, channel, executor, client):
        self.manager = PushNotificationManager(
            options(zorn_implementation_type=channel), Network(), Metrics(),
            executor, client)

      def record(self, *args):
        calls.append(args)

    for name, channel, use in CALLBACK_USES:
      executor, client = Executor(), Client()
      host = Host(channel, executor, client)
      use(host, host.record)
      self.assertTrue(client.requests or executor.tasks, name)
      ref = weakref.ref(host)
      del host
      gc.collect()
      self.assertIsNone(ref(), name)
      answer_everything(executor, client)
      self.assertEqual(calls, [], name)

  def test_the_collector_sees_what_the_manager_holds_and_clears_it(self):
    calls = []
    record = lambda *args: calls.append(args)
    parts = [Network(), Metrics(), Executor(), Client()]
    manager = PushNotificationManager(options(), *parts)
    manager.Start(ZornAuthData(), -1, record, record, record)
    self.assertEqual(gc.get_referents(manager),
                     [tuple(parts), record, record, record])
    # What the collector does to each object of a cycle it frees.
    test_hooks.ClearReferences(manager)
    self.assertEqual(gc.get_referents(manager), [])
    del record
    answer_everything(parts[2], parts[3])
    self.assertEqual(calls, [])

  def test_the_manager_goes_before_its_host_objects(self):
    class Callback(object):

      def __call__(self, *unused):
        pass

    def clear(manager):
      # What the collector does to each object of a cycle it frees.
      test_hooks.ClearReferences(manager)
      with self.assertRaises(TypeError):
        manager.Restart()

    for release in (clear, lambda manager: None):
      released = []
      network, callback = Network(), Callback()
      manager = PushNotificationManager(options(), network, Metrics(),
                                        Executor(), Client())
      manager.Start(ZornAuthData(), -1, callback, callback, callback)
      refs = [weakref.ref(callback, lambda r: released.append('callbacks')),
              weakref.ref(network, lambda r: released.append('network'))]
      del network, callback
      release(manager)
      del manager
      self.assertEqual(released, ['callbacks', 'network'])

  def test_no_callback_once_the_collector_found_the_manager_unreachable(self):
    # The collector clears the weak references to a cycle before it clears
    # the cycle's objects; Python code that runs in between (here a weak
    # reference's callback) may drive the manager's pending work, whose
    # callbacks must reach no host that reads its manager as gone.
    calls, manager_gone = [], []
    executor, client = Executor(), Client()

    class Host(object):

      def __init__(self):
        self.manager = PushNotificationManager(options(), Network(), Metrics(),
                                               executor, client)

      def record(self, *args):
        calls.append(args)

    host = Host()
    host.manager.Start(ZornAuthData(), -1, host.record, host.record,
                       host.record)
    register(client)
    _, bind = client.requests[1]
    manager_ref = weakref.ref(host.manager)

    def connect(unused):
      manager_gone.append(manager_ref() is None)
      bind.OnResponseCodeReceived(200)

    host_ref = weakref.ref(host, connect)
    del host
    gc.collect()
    self.assertEqual((manager_gone, calls, host_ref()), ([True], [], None))

  def test_a_collection_while_the_manager_is_released_is_harmless(self):
    out, err, code = run_in_child(
        'import gc, weakref\n'
        'from push_notification_manager_test import *\n'
        'class Callback(object):\n'
        '  def __call__(self, *unused):\n'
        '    pass\n'
        'callback = Callback()\n'
        'manager = PushNotificationManager(options(), Network(), Metrics(),\n'
        '                                  Executor(), Client())\n'
        'manager.Start(ZornAuthData(), -1, callback, callback, callback)\n'
        'ref = weakref.ref(callback, lambda r: gc.collect())\n'
        'del callback, manager\n'
        'print "released"\n')
    self.assertEqual((code, out), (0, 'released\n'), err)


class LettingGoTest(unittest.TestCase):

  def test_a_manager_let_go_of_inside_its_own_work_goes_when_it_returns(self):
    # The native manager must outlive its own frames, and call no callback
    # once its object is gone.
    for door in DOORS:
      for release in ('drop', 'collect'):
        out, err, code = run_in_child(
            'from push_notification_manager_test import *\n'
            'host = LettingGoHost(%r, %r)\n'
            'host.run()\n'
            'print host.released, host.late_callbacks\n' % (door, release))
        self.assertEqual((code, out), (0, 'True 0\n'),
                         '%s, %s: %s' % (door, release, err[-2000:]))

  def test_its_requests_are_told_to_end_and_answer_what_the_host_awaits(self):
    # Nothing of the host waits on a manager let go of: a request the host
    # still performs gives no more of its body, each callback the host hands
    # it is answered at once, and nothing reaches the host's objects.
    for door in ('drop', 'Execute'):
      executor, client, network = Executor(), Client(), Network()
      holder = [PushNotificationManager(options(), network, Metrics(),
                                        executor, client)]
      if door == 'Execute':
        # Let go of inside the call that made the request.
        client.Execute = lambda context, delegate: (
            client.requests.append((context, delegate)), holder.pop())
      holder[0].Start(ZornAuthData(), -1, len, len, None)
      del holder[:]
      (_, registration), = client.requests
      network.online = False
      answers = []
      registration.OnRequestDataRequestedAsync(
          4096, lambda *args: answers.append(args))
      registration.FlushReceivedDataChunksAsync(
          lambda: answers.append('flushed'))
      self.assertEqual(
          (registration.ShouldCancelRequest(), registration.IsOnline(),
           registration.OnRequestDataRequested(4096), answers),
          (True, True, (0L, u''), [(0L, u''), 'flushed']), door)
      registration.OnResponseCodeReceived(200)
      registration.OnResponseDataChunkReceived('{"token": "t1"}')
      registration.OnResponseComplete(Status.SUCCESS)
      self.assertEqual((client.requests[1:], executor.tasks), ([], []), door)

  def test_a_retry_waiting_for_a_call_stopped_inside_it_still_runs(self):
    # The host fails manager B's registration; inside B's work, its hook
    # collects B, then fails A's registration. The host's ScheduleWork
    # raises, so A's retry waits for the host's call into B to return, and
    # runs then: that call's work is no longer B's by then.
    class Failing(TaskExecutor):

      def __init__(self, hook=None):
        TaskExecutor.__init__(self)
        self.hook = hook

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        hook, self.hook = self.hook, None
        if hook:
          hook()
        raise thread.error("can't start new thread")

    client_a, client_b = Client(), Client()
    a = PushNotificationManager(options(), Network(), Metrics(), Failing(),
                                client_a)
    a.Start(ZornAuthData(), -1, len, len, None)
    (_, registration_a), = client_a.requests

    def inside_b():
      gc.collect()
      try:
        registration_a.OnResponseComplete(Status.GENERIC_ERROR)
      except thread.error:
        pass

    network = Network()
    gone = weakref.ref(network)
    network.manager = PushNotificationManager(
        options(), network, Metrics(), Failing(inside_b), client_b)
    network.manager.Start(ZornAuthData(), -1, len, len, None)
    (_, registration_b), = client_b.requests
    del network
    gc.disable()
    try:
      with self.assertRaises(thread.error):
        registration_b.OnResponseComplete(Status.GENERIC_ERROR)
    finally:
      gc.enable()
    self.assertEqual(
        (gone(), len(client_a.requests), len(client_b.requests)),
        (None, 2, 1))


# The start of a child in which the thread `worker`, once named, blocks in
# Execute (after it set `entered`) until `gate` is set; `gone` tells when
# the network delegate was let go of.
BLOCKED_WORKER = (
    'from push_notification_manager_test import *\n'
    'entered, gate = threading.Event(), threading.Event()\n'
    'class Blocking(Client):\n'
    '  def Execute(self, request_context, delegate):\n'
    '    Client.Execute(self, request_context, delegate)\n'
    '    if threading.current_thread() is worker:\n'
    '      entered.set()\n'
    '      gate.wait()\n'
    'worker, (network, client) = None, (Network(), Blocking())\n'
    'gone = weakref.ref(network)\n')


class OtherThreadsTest(unittest.TestCase):
  """A manager let go of goes once no call is under way inside it, whatever
  other threads are doing; a forked child keeps only the calls of the thread
  that forked. Its network delegate, which the manager holds until it goes,
  tells when."""

  def test_other_threads_calls_do_not_hold_a_release_back(self):
    out, err, code = run_in_child(
        'from push_notification_manager_test import *\n'
        'relay = Relay()\n'
        'relay.start()\n'
        'network = Network()\n'
        'gone = weakref.ref(network)\n'
        'manager = PushNotificationManager(options(), network, Metrics(),\n'
        '                                  Executor(), Client())\n'
        'del network, manager\n'
        'print gone() is None,\n'
        # Let go of inside its own call (its connection being opened, on the
        # registration's completion): it goes when that call returns.
        'class Dropping(Client):\n'
        '  def Execute(self, request_context, delegate):\n'
        '    Client.Execute(self, request_context, delegate)\n'
        '    if len(self.requests) == 2:\n'
        '      del holder[:]\n'
        '      print gone() is None,\n'
        'network, client = Network(), Dropping()\n'
        'gone = weakref.ref(network)\n'
        'holder = [PushNotificationManager(options(), network, Metrics(),\n'
        '                                  Executor(), client)]\n'
        'del network\n'
        'holder[0].Start(ZornAuthData(), -1, len, len, None)\n'
        'register(client)\n'
        'print gone() is None\n'
        'relay.stop()\n')
    self.assertEqual((code, out), (0, 'True False True\n'), err)

  def test_a_call_under_way_on_another_thread_holds_back_only_the_release(
      self):
    # The collector takes the cycle, and the manager stops at once: the
    # request under way is told to end. That call may still be inside the
    # manager's code, so what the manager held goes once it returned: judged
    # by a callable only the manager holds, which the collector does not
    # track.
    out, err, code = run_in_child(
        BLOCKED_WORKER +
        'class Freed(object):\n'
        '  __slots__ = ()\n'
        '  def __call__(self, *unused):\n'
        '    pass\n'
        '  def __del__(self):\n'
        '    print "freed",\n'
        'network.manager = PushNotificationManager(\n'
        '    options(), network, Metrics(), Executor(), client)\n'
        'network.manager.Start(ZornAuthData(), -1, len, len, Freed())\n'
        'del network\n'
        'worker = threading.Thread(target=register, args=(client,))\n'
        'worker.start()\n'
        'entered.wait()\n'
        'gc.collect()\n'
        'print client.requests[-1][1].ShouldCancelRequest(),\n'
        'sys.stdout.flush()\n'
        'gate.set()\n'
        'worker.join()\n'
        'print "joined"\n')
    self.assertEqual((code, out), (0, 'True freed joined\n'), err)

  def test_a_forked_child_keeps_only_the_calls_of_its_own_thread(self):
    # A worker thread is inside the manager's call when the manager is let
    # go of and the process forks: the parent waits for that call, the child,
    # where it never returns, does not.
    out, err, code = run_in_child(
        BLOCKED_WORKER +
        'manager = PushNotificationManager(options(), network, Metrics(),\n'
        '                                  Executor(), client)\n'
        'del network\n'
        'manager.Start(ZornAuthData(), -1, len, len, None)\n'
        'worker = threading.Thread(target=register, args=(client,))\n'
        'worker.start()\n'
        'entered.wait()\n'
        'del manager\n'
        'print gone() is None,\n'
        'sys.stdout.flush()\n'
        'child = os.fork()\n'
        'if child == 0:\n'
        '  ZornAuthData()\n'
        '  other = Network()\n'
        '  other_gone = weakref.ref(other)\n'
        '  PushNotificationManager(options(), other, Metrics(), Executor(),\n'
        '                          Client())\n'
        '  del other\n'
        '  print "child", gone() is None, other_gone() is None,\n'
        '  sys.stdout.flush()\n'
        '  os._exit(0)\n'
        'os.waitpid(child, 0)\n'
        'print gone() is None,\n'
        'gate.set()\n'
        'worker.join()\n'
        'print gone() is None\n')
    self.assertEqual((code, out), (0, 'False child True True False True\n'),
                     err)


class ListensAndRaises(Network):
  """Keeps the listener, then raises. Made at import: the library's cache of
  methods a class does not override is keyed by the class's address, which
  a class made in a test may take over from one already freed."""

  def ListenForNetworkStatusChange(self, callback):
    self.listeners.append(callback)
    raise ValueError('no listener')


class HostErrorTest(unittest.TestCase):
  """A host hook that raises in the middle of the push client's work."""

  def test_an_acknowledgement_whose_execute_raised_wedges_nothing(self):
    # A host that starts a thread per request raises from Execute when
    # threads run out. The acknowledgement is a failed request: the change
    # is not lost for good, the connection is made again, and later changes
    # are acknowledged and reach the host.
    class ThreadsRunOut(Client):

      def Execute(self, request_context, delegate):
        if '/ack' in request_context.url and not self.failed:
          self.failed = True
          raise thread.error("can't start new thread")
        Client.Execute(self, request_context, delegate)

    executor, client = Executor(), ThreadsRunOut()
    client.failed = False
    manager = PushNotificationManager(options(), Network(), Metrics(),
                                      executor, client)
    events = []
    manager.Start(ZornAuthData(), -1,
                  lambda status, auth: events.append(status),
                  lambda topic, change_log: events.append(change_log), None)
    binds = []

    def answer():
      """Answers every request and runs every task, as a host whose work
      goes on; keeps each bind (the downstream request) open until the
      module cancels it. Returns the bind open at the end."""
      for _ in range(20):
        requests, client.requests = client.requests, []
        tasks, executor.tasks = executor.tasks, []
        ended = [b for b in binds if b.ShouldCancelRequest()]
        if not requests and not tasks and not ended:
          break
        for bind in ended:
          binds.remove(bind)
          bind.OnResponseComplete(Status.CANCELLED)
        for context, delegate in requests:
          delegate.OnResponseCodeReceived(200)
          if '/bind' in context.url:
            binds.append(delegate)
          elif '/ack' in context.url:
            delegate.OnResponseComplete(Status.SUCCESS)
          else:
            delegate.OnResponseDataChunkReceived('{"token": "t1"}')
            delegate.OnResponseComplete(Status.SUCCESS)
        for _, closure in tasks:
          closure()
      bind, = binds
      return bind

    def push(bind, version):
      frame = ('[[0,[{"message_id":"m%s","from":"Kesta",'
               '"data":{"version":"%s"}}]]]' % (version, version))
      bind.OnResponseDataChunkReceived('%d\n%s' % (len(frame), frame))

    with self.assertRaises(thread.error):
      push(answer(), '41')
    for version in ('50', '60'):
      push(answer(), version)
      answer()
    changes = [e for e in events if isinstance(e, long)]
    self.assertEqual((client.failed, changes), (True, [51, 61]))


  def test_a_method_raises_the_host_error_once_its_work_is_done(self):
    # Each row: the hooks that raise once, and what the manager has done by
    # the time Start raises the first error.
    class Once(object):
      """Raises `error` from the hook the first time it is reached."""

      def __init__(self, error):
        self.error = error

      def __call__(self):
        error, self.error = self.error, None
        if error:
          raise error

    class Host(object):

      def __init__(self, log=None, execute=None, schedule=None):
        host = self
        self.log, self.execute, self.schedule = (
            Once(log), Once(execute), Once(schedule))

        class Lines(InstrumentationProvider):
          def Log(self, log_level, line):
            host.log()

        class Requests(Client):
          def Execute(self, request_context, delegate):
            host.execute()
            Client.Execute(self, request_context, delegate)

        class Tasks(Executor):
          def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            host.schedule()
            Executor.ScheduleWork(self, delay_ms, location,
                                  schedule_work_closure)

        self.provider, self.client, self.executor = Lines(), Requests(), Tasks()
        self.manager = PushNotificationManager(options(), Network(), Metrics(),
                                               self.executor, self.client)

    start = lambda manager: manager.Start(
        ZornAuthData(), -1, lambda *unused: None, lambda *unused: None, None)
    rows = [
        # A Restart before Start: the failed check's line raises, and the
        # registration still goes out.
        ({'log': KeyError('log')}, lambda manager: manager.Restart(),
         KeyError, 1, 0),
        # A failed registration: its retry is scheduled.
        ({'execute': IOError('execute')}, start, IOError, 0, 1),
        # ... and runs when Start returns, as its scheduling raised too:
        # the first error is the one Start raises.
        ({'execute': IOError('execute'), 'schedule': ValueError('schedule')},
         start, IOError, 1, 0),
    ]
    for raising, call, error, requests, tasks in rows:
      host = Host(**raising)
      Instrumentation.Initialize(host.provider)
      try:
        with self.assertRaises(error):
          call(host.manager)
      finally:
        Instrumentation.Initialize(None)
      self.assertEqual((len(host.client.requests), len(host.executor.tasks)),
                       (requests, tasks), sorted(raising))

  def test_a_host_error_while_the_manager_is_made_leaves_no_manager(self):
    # As for any error the constructor's host calls raise: no manager is
    # made, and the listener the host kept does nothing.
    network = ListensAndRaises()
    manager = object.__new__(PushNotificationManager)
    with self.assertRaises(ValueError):
      manager.__init__(options(), network, Metrics(), Executor(), Client())
    with self.assertRaises(TypeError):
      manager.Restart()
    network.listeners[0](False)
    network.listeners[0](True)


class StartTest(unittest.TestCase):

  def setUp(self):
    self.client = Client()
    self.events = []
    self.manager = PushNotificationManager(options(), Network(), Metrics(),
                                           Executor(), self.client)

  def start(self, auth_data):
    self.manager.Start(
        auth_data, -1,
        lambda status, auth: self.events.append(('connection', status, auth)),
        lambda topic, change_log: self.events.append((topic, change_log)),
        lambda status: self.events.append(('failure', status)))

  def test_argument_types(self):
    with self.assertRaises(TypeError):
      self.manager.Start(None, -1, None, None, None)
    with self.assertRaises(TypeError) as raised:
      self.manager.Start(ZornAuthData(), -1, 5, None, None)
    self.assertTrue(str(raised.exception).startswith(
        'Start(): incompatible function arguments.'))
    self.assertEqual(self.client.requests, [])

  def test_registration_connection_and_callbacks(self):
    self.start(ZornAuthData())
    (context, delegate), = self.client.requests
    self.assertEqual(context.http_method, HttpMethod.POST)
    self.assertEqual(context.url, u'https://stream.test/vexil/connect/subscribe')
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseDataChunkReceived('{"token": "t1"}')
    delegate.OnResponseComplete(Status.SUCCESS)
    context, bind = self.client.requests[1]
    self.assertEqual(context.http_method, HttpMethod.GET)
    self.assertEqual(context.url,
                     u'https://stream.test/vexil/connect/bind?token=t1')
    bind.OnResponseCodeReceived(200)
    (kind, status, auth), = self.events
    self.assertEqual((kind, status), ('connection', Status.SUCCESS))
    self.assertEqual(auth.token.value(), u't1')

    frame = '[[0,[{"message_id":"m","from":"Kesta","data":{"version":"41"}}]]]'
    bind.OnResponseDataChunkReceived('%d\n%s' % (len(frame), frame))
    _, ack = self.client.requests[2]
    ack.OnResponseCodeReceived(200)
    ack.OnResponseComplete(Status.SUCCESS)
    self.assertEqual(self.events[1], (u'Kesta', 42L))
    self.assertIsInstance(self.events[1][0], unicode)
    self.assertIsInstance(self.events[1][1], long)

    # The record handed to the callback is the host's own copy.
    del self.manager, bind, ack, delegate
    self.client.requests = []
    gc.collect()
    self.assertEqual(auth.token.value(), u't1')

  def connect(self):
    """Answers the registration and the connection of a started manager;
    returns the connection's delegate."""
    _, subscribe = self.client.requests[0]
    subscribe.OnResponseCodeReceived(200)
    subscribe.OnResponseDataChunkReceived('{"token": "t1"}')
    subscribe.OnResponseComplete(Status.SUCCESS)
    _, bind = self.client.requests[1]
    bind.OnResponseCodeReceived(200)
    return bind

  def deliver(self, bind, topic, version):
    """Sends a message on the connection and completes its
    acknowledgement."""
    frame = ('[[0,[{"message_id":"m%s","from":"%s",'
             '"data":{"version":"%s"}}]]]' % (version, topic, version))
    bind.OnResponseDataChunkReceived('%d\n%s' % (len(frame), frame))
    _, ack = self.client.requests[-1]
    ack.OnResponseCodeReceived(200)
    ack.OnResponseComplete(Status.SUCCESS)

  def test_builtin_callbacks(self):
    # The manager holds its callables itself (a compiled host's methods, a
    # container's): any callable is taken.
    connections, changes, failures = {}, {}, []
    self.manager.Start(ZornAuthData(), -1, connections.setdefault,
                       changes.setdefault, failures.append)
    self.deliver(self.connect(), 'Kesta', '41')
    self.assertEqual(([int(status) for status in connections], changes,
                      failures), ([int(Status.SUCCESS)], {u'Kesta': 42}, []))

  def test_a_topic_arrives_as_text_or_as_the_bytes_it_is(self):
    # A topic that is not UTF-8 is still a change the host must see.
    self.start(ZornAuthData())
    bind = self.connect()
    for sent, received in [('Kesta', u'Kesta'), ('K\xc3\xa9sta', u'K\xe9sta'),
                           ('K\xffsta', 'K\xffsta')]:
      self.deliver(bind, sent, '41')
      topic, change_log = self.events[-1]
      self.assertEqual((type(topic), topic, change_log),
                       (type(received), received, 42), repr(sent))

  def test_a_raising_callback_reaches_the_host_and_the_client_goes_on(self):
    # The callbacks run inside the push client's own work (here inside an
    # acknowledgement's completion): the error must not unwind through it.
    # The host's call that completed the acknowledgement raises it once the
    # client is done, and the next change is acknowledged as usual.
    seen = []

    def on_notification(topic, change_log):
      seen.append(change_log)
      raise ValueError('host bug %d' % change_log)

    self.manager.Start(ZornAuthData(), -1, lambda status, auth: None,
                       on_notification, lambda status: seen.append(status))
    bind = self.connect()
    for version in ('41', '50'):
      with self.assertRaises(ValueError) as raised:
        self.deliver(bind, 'Kesta', version)
      self.assertEqual(str(raised.exception), 'host bug %d' % (int(version) + 1))
    self.assertEqual(seen, [42, 51])
    self.assertEqual(len(self.client.requests), 4)

  def test_a_callback_is_held_while_the_manager_may_call_it(self):
    # Start's callables for the manager's life, the others until their one
    # call (a subscription waits for its token, which takes time to refill).
    answered = {'Start': [], 'SubscribeToMyKesta': [],
                'PurgeAuthData': [(Status.SUCCESS,)]}

    class Callback(object):

      def __call__(self, *args):
        calls.append(args)

    for name, channel, use in CALLBACK_USES:
      calls = []
      executor = Executor()
      self.manager = PushNotificationManager(
          options(zorn_implementation_type=channel), Network(), Metrics(),
          executor, self.client)
      callback = Callback()
      ref = weakref.ref(callback)
      use(self, callback)
      del callback
      gc.collect()
      self.assertIsNotNone(ref(), name)
      answer_everything(executor, self.client)
      gc.collect()
      if answered[name]:
        self.assertEqual((calls, ref()), (answered[name], None), name)
      else:
        self.assertIsNotNone(ref(), name)
      del self.manager
      self.assertIsNone(ref(), name)

  def test_none_for_a_callback_holds_nothing(self):
    out, err, code = run_in_child(
        'from push_notification_manager_test import *\n'
        'manager = PushNotificationManager(options(), Network(), Metrics(),\n'
        '                                  Executor(), Client())\n'
        'manager.Start(ZornAuthData(), -1, None, None, None)\n'
        'manager.SubscribeToMyKesta(u"access", u"subscriber", len)\n'
        'gc.collect()\n'
        'print "held"\n')
    self.assertEqual((code, out), (0, 'held\n'), err)

  def test_signatures(self):
    self.assertEqual(
        PushNotificationManager.Start.__doc__.splitlines()[0],
        'Start(self: %s.PushNotificationManager, '
        'auth_data: orvo.invalidations.zorn.ZornAuthData, max_retries: int, '
        'on_connection_callback: Callable[[orvo.client.proto.status_proto.'
        'Status, orvo.invalidations.zorn.ZornAuthData], None], '
        'notification_callback: Callable[[unicode, int], None], '
        'failure_callback: Callable[[orvo.client.proto.status_proto.Status], '
        'None]) -> None' % MODULE)
    self.assertEqual(
        PushNotificationManager.SubscribeToMyKesta.__doc__.splitlines()[0],
        'SubscribeToMyKesta(self: %s.PushNotificationManager, '
        'access_token: unicode, subscriber_token: unicode, '
        'callback: Callable[[orvo.client.proto.status_proto.Status], None]) '
        '-> None' % MODULE)


if __name__ == '__main__':
  unittest.main()
