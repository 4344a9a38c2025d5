# What every bound class keeps to: an object whose native part was never made
# (its class's __init__ skips the base's, or object.__new__ built it) is
# refused wherever the module meets it, and pickling either rebuilds an object
# faithfully or refuses at once; Python subclasses work whatever their
# metaclass, and an object never takes another native layout by a __class__
# assignment. A Python class's override is found whatever class was freed
# before it, at the same address. What every bound function keeps to: a call
# that matches none of its overloads raises the no-match TypeError whatever
# the arguments' repr does. Cases run in a child interpreter each, so that a
# crash fails one case instead of the suite.
import sys
import unittest

import orvo
from orvo import test_hooks
from support import run_in_child

# What the child needs to make objects of every class and to use them.
PRELUDE = r'''
import abc
import cPickle
import gc
import pickle
import sys
import weakref
from orvo import test_hooks
from orvo.client.base.buffer import Buffer
from orvo.client.base.chunked_buffer import ChunkedBuffer
from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import Location, LogLevel
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo.client.common.http_client import RequestContext
from orvo.client.common.http_delegate import HttpDelegate
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.client.proto.field_event_proto import FieldEvent
from orvo.client.proto.invalidations_proto import ZornCredentials
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.invalidations_proto import ZornToken
from orvo.client.proto.status_proto import Status
from orvo.client.proto.trace_event_proto import TraceEvent
from orvo.invalidations.push_notification_manager import \
    PushNotificationManager, PushNotificationManagerOptions
from orvo.invalidations.zorn import NetworkDelegate, ZornAuthData
from support import native_request


class Network(NetworkDelegate):

  def IsOnline(self):
    return True

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    pass

  def ListenForNetworkStatusChange(self, callback):
    callback(True)


class Executor(TaskExecutor):

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    pass


class Client(HttpClient):

  def Execute(self, request_context, delegate):
    pass


class Events(InstrumentationProvider):

  def RecordTraceEvent(self, event):
    self.event = event


def make_options():
  o = PushNotificationManagerOptions()
  o.exponential_backoff_start_ms = 10
  o.exponential_backoff_limit_ms = 100
  o.exponential_backoff_multiplier = 2
  return o


def manager(**parts):
  args = dict(options=make_options(), network_delegate=Network(),
              metrics_delegate=MetricsDelegate(), task_executor=Executor(),
              http_client=Client())
  args.update(parts)
  return PushNotificationManager(**args)


def manager_and(cls):
  """An object of a class of two bound bases, the manager and `cls`, with
  both native parts made."""
  both = type('ManagerAnd' + cls.__name__, (PushNotificationManager, cls), {})
  x = object.__new__(both)
  PushNotificationManager.__init__(x, make_options(), Network(),
                                   MetricsDelegate(), Executor(), Client())
  cls.__init__(x)
  return x


def trace_event():
  events = Events()
  test_hooks.SendTraceEvent(events, 7)
  return events.event


def report(statement, scope):
  try:
    exec statement in scope
    print 'accepted'
  except Exception as e:
    print type(e).__name__


# Metaclasses a host combines with the one of the bound classes: the recipe
# for an abstract host interface, and one with a __new__ of its own.
class AbcMeta(type(NetworkDelegate), abc.ABCMeta):
  pass


class OwnNewMeta(type(NetworkDelegate)):

  def __new__(meta, name, bases, namespace):
    namespace['made_by'] = meta.__name__
    return type.__new__(meta, name, bases, namespace)


def subclass(cls, meta=None, skip_init=False):
  """A Python subclass of `cls` made by `meta` (by default the metaclass of
  `cls`), with an __init__ that skips the base's if asked."""
  namespace = {'__init__': lambda self: None} if skip_init else {}
  return (meta or type(cls))('Sub' + cls.__name__, (cls,), namespace)
'''

# Every bound class: an expression that makes a sound object of it (None for
# a class that has none), and statements that use an object `x` of it.
CLASSES = [
    ('Buffer', 'Buffer("ab")', ['ChunkedBuffer(x)']),
    ('ChunkedBuffer', 'ChunkedBuffer("ab")',
     ['native_request()[0].delegate.OnResponseDataChunkReceived(x)']),
    ('Instrumentation', None, []),
    ('InstrumentationProvider', 'Events()',
     ['x.Log(LogLevel.kInfo, u"line")', 'Instrumentation.Initialize(x)']),
    ('Location', 'test_hooks.SiteLocation()',
     ['x.ToString()', 'MetricsDelegate().RecordAssertion(x)']),
    ('LogLevel', 'LogLevel.kInfo', ['int(x)']),
    ('TaskExecutor', 'Executor()',
     ['x.ScheduleWork(0, test_hooks.SiteLocation(), None)',
      'test_hooks.Schedule(x, 0)', 'manager(task_executor=x)']),
    ('HttpClient', 'Client()',
     ['test_hooks.ExecuteRequest(x, HttpMethod.GET, "https://h/p", "", '
      'False)', 'manager(http_client=x)']),
    ('HttpMethod', 'HttpMethod.PUT', ['int(x)']),
    ('RequestContext', 'native_request()[0].context',
     ['x.url', 'test_hooks.IsLongLived(x)']),
    ('HttpDelegate', 'HttpDelegate()',
     ['x.IsOnline()', 'x.OnResponseDataChunkReceived("d")',
      'HttpDelegate(x)']),
    ('MetricsDelegate', 'MetricsDelegate()',
     ['x.RecordAssertion(test_hooks.SiteLocation())',
      'test_hooks.FailAssertion(x)', 'manager(metrics_delegate=x)']),
    ('FieldEvent', 'FieldEvent(3)', ['int(x)', 'x == 3']),
    ('ZornImplementationType', 'ZornImplementationType.VEXIL_CONNECTION',
     ['int(x)', 'make_options().zorn_implementation_type = x']),
    ('Status', 'Status.AUTH_ERROR', ['int(x)', 'x == 4']),
    ('TraceEvent', 'trace_event()', ['test_hooks.TraceEventId(x)']),
    ('ZornCredentials', 'ZornAuthData().credentials',
     ['x.SerializeAsString()', 'ZornAuthData().credentials = x']),
    ('ZornToken', 'ZornAuthData().token',
     ['x.value()', 'ZornAuthData().token = x']),
    ('ZornAuthData', 'ZornAuthData()',
     ['x.token', 'x.credentials = ZornAuthData().credentials',
      'manager().Start(x, -1, None, None, None)']),
    ('NetworkDelegate', 'Network()',
     ['x.IsOnline()', 'manager(network_delegate=x)']),
    ('PushNotificationManagerOptions', 'make_options()',
     ['x.zorn_token_ttl_secs', 'manager(options=x)']),
    ('PushNotificationManager', 'manager()',
     ['x.Restart()', 'x.SubscribeToMyKesta(u"a", u"s", None)']),
]

ENUMS = ['LogLevel', 'HttpMethod', 'FieldEvent', 'ZornImplementationType',
         'Status']

# Ways to come by an object of class `cls` whose native part was never made.
UNMADE = [
    'type("Unmade", (cls,), {"__init__": lambda self: None})()',
    'object.__new__(cls)',
    'object.__new__(type("Sub", (cls,), {}))',
    'subclass(cls, meta=AbcMeta, skip_init=True)()',
    'object.__new__(subclass(cls, meta=OwnNewMeta))',
]


def bound_classes():
  """The names of the classes of every filled sub-module (the test-only
  drivers aside)."""
  names = set()
  for name, module in sys.modules.items():
    if (name.startswith('orvo.') and name != 'orvo.test_hooks' and
        module is not None):
      names.update(value.__name__ for value in vars(module).values()
                   if isinstance(value, type) and value.__module__ == name)
  return names


def uses_in_child(setup, uses, outcomes):
  """Runs `setup`, which makes `x`, in a child interpreter, then each
  statement of `uses`, then releases `x`. None where each use had its
  outcome ('accepted', or the name of what it raised) and the release was
  quiet; otherwise what the child did."""
  out, err, code = run_in_child(setup + (
      '\nfor use in %r:\n'
      '  report(use, globals())\n'
      'del x\n'
      'gc.collect()\n'
      'print "released"\n' % (list(uses),)))
  if (code, out) == (0, ''.join(o + '\n' for o in outcomes) + 'released\n'):
    return None
  return 'exit %d\n%s%s' % (code, out, err)


class UnmadeObjectTest(unittest.TestCase):
  maxDiff = None

  def test_the_table_names_every_bound_class(self):
    self.assertEqual(bound_classes(), set(name for name, _, _ in CLASSES))

  def test_every_use_is_refused_and_the_object_is_released_quietly(self):
    failures = []
    for name, _, uses in CLASSES:
      for unmade in UNMADE:
        setup = 'cls = %s\nx = %s\n' % (name, unmade)
        failure = uses_in_child(PRELUDE + setup, uses,
                                ['TypeError'] * len(uses))
        if failure:
          failures.append('%s, %s: %s' % (name, unmade, failure))
    self.assertEqual(failures, [])

  def test_an_object_built_by_object_new_can_still_be_constructed(self):
    out, err, code = run_in_child(PRELUDE + (
        'for cls in [ZornAuthData, subclass(ZornAuthData, meta=AbcMeta),\n'
        '            type("Both", (PushNotificationManagerOptions,\n'
        '                          ZornAuthData), {})]:\n'
        '  x = object.__new__(cls)\n'
        '  x.__init__()\n'
        '  ZornAuthData.__init__(x)\n'
        '  print x == ZornAuthData()\n'))
    self.assertEqual((code, out), (0, 'True\n' * 3), err)


class ReleaseTest(unittest.TestCase):
  """Objects of every class leave as they came, whichever way they were
  made: their class keeps its reference count, and a cycle through an
  object of a subclass is collected."""
  maxDiff = None

  WAYS = ['make', 'object.__new__(cls)', 'object.__new__(subclass(cls))',
          'subclass(cls, skip_init=True)()']

  def test_the_class_keeps_its_reference_count(self):
    out, err, code = run_in_child(PRELUDE + (
        'for name, make in %r:\n'
        '  cls = globals()[name]\n'
        '  for way in %r:\n'
        '    make_one = lambda: eval(make if way == "make" else way)\n'
        '    make_one()\n'
        '    gc.collect()\n'
        '    before = sys.getrefcount(cls)\n'
        '    for _ in range(50):\n'
        '      make_one()\n'
        '    gc.collect()\n'
        '    print name, way, sys.getrefcount(cls) - before\n' %
        ([(name, make) for name, make, _ in CLASSES if make], self.WAYS)))
    changed = [line for line in out.splitlines() if not line.endswith(' 0')]
    self.assertEqual((code, changed), (0, []), out + err)

  def test_a_collection_while_an_unmade_object_is_released_is_harmless(self):
    # A weak reference's callback runs while the object is released; one that
    # collects must not find the dying object among the collector's own.
    out, err, code = run_in_child(PRELUDE + (
        'class Offline(Network):\n'
        '  def IsOnline(self):\n'
        '    raise ValueError("no network")\n'
        'def refused_manager():\n'
        '  x = object.__new__(PushNotificationManager)\n'
        '  try:\n'
        '    x.__init__(make_options(), Offline(), MetricsDelegate(),\n'
        '               Executor(), Client())\n'
        '  except ValueError:\n'
        '    return x\n'
        'for name in %r:\n'
        '  cls = globals()[name]\n'
        '  ways = %r\n'
        '  if cls is PushNotificationManager:\n'
        '    ways.append("refused_manager()")\n'
        '  for way in ways:\n'
        '    sys.stderr.write("%%s, %%s\\n" %% (name, way))\n'
        '    x = eval(way)\n'
        '    ref = weakref.ref(x, lambda r: gc.collect())\n'
        '    del x\n'
        '    heap = [[] for _ in range(100)]\n'
        '    gc.collect()\n'
        'print "done"\n' % (sorted(name for name, _, _ in CLASSES),
                              UNMADE)))
    self.assertEqual((code, out), (0, 'done\n'), err[-2000:])

  def test_a_cycle_through_an_object_of_a_subclass_is_collected(self):
    out, err, code = run_in_child(PRELUDE + (
        'for name in %r:\n'
        '  cls = globals()[name]\n'
        '  for made in ["object.__new__(subclass(cls))",\n'
        '               "subclass(cls, skip_init=True)()"]:\n'
        '    x = eval(made)\n'
        '    object.__setattr__(x, "me", x)\n'
        '    gone = weakref.ref(x)\n'
        '    del x\n'
        '    gc.collect()\n'
        '    if gone() is not None:\n'
        '      print name, made\n'
        'print "done"\n' % sorted(name for name, _, _ in CLASSES)))
    self.assertEqual((code, out), (0, 'done\n'), err)


class SubclassTest(unittest.TestCase):
  """Python subclasses whatever their metaclass, and the bound classes'
  metaclass as the library gives it."""
  maxDiff = None

  def test_subclasses_made_by_a_combined_metaclass_construct_and_work(self):
    failures = []
    for meta, made_by in [('AbcMeta', 'Net.__abstractmethods__'),
                          ('OwnNewMeta', 'Net.made_by')]:
      uses = [made_by, 'x[0].IsOnline()', 'x[1].token.value()',
              'test_hooks.Schedule(x[2], 0)',
              'manager(network_delegate=x[0], task_executor=x[2])'
              '.Start(x[1], -1, None, None, None)']
      setup = ('Net = subclass(Network, meta=%s)\n'
               'Auth = subclass(ZornAuthData, meta=%s)\n'
               'Exec = subclass(Executor, meta=%s)\n'
               'x = [Net(), Auth(), Exec()]\n' % (meta, meta, meta))
      failure = uses_in_child(PRELUDE + setup, uses, ['accepted'] * len(uses))
      if failure:
        failures.append('%s: %s' % (meta, failure))
    self.assertEqual(failures, [])

  def test_a_class_of_the_metaclass_without_a_bound_base_is_plain(self):
    out, err, code = run_in_child(PRELUDE + (
        'class Plain(object):\n'
        '  __metaclass__ = type(ZornAuthData)\n'
        'x = Plain()\n'
        'x.value = 1\n'
        'print x.value\n'
        'report("manager().Start(x, -1, None, None, None)", globals())\n'
        'report("ZornAuthData.__init__(x)", globals())\n'))
    self.assertEqual((code, out), (0, '1\nTypeError\nTypeError\n'), err)

  def test_a_class_of_the_common_base_without_a_bound_class_is_refused(self):
    # As __init__ of such a class refuses, where the library's __new__ would
    # end the process first.
    out, err, code = run_in_child(PRELUDE + (
        'class Bare(ZornAuthData.__base__):\n'
        '  pass\n'
        'for make in ["Bare()", "subclass(Bare)()",\n'
        '             "object.__new__(Bare).__init__()",\n'
        '             "subclass(ZornAuthData)()"]:\n'
        '  try:\n'
        '    eval(make)\n'
        '    print "accepted"\n'
        '  except TypeError as e:\n'
        '    print e\n'))
    self.assertEqual((code, out), (0, 'Bare: No constructor defined!\n'
                                      'SubBare: No constructor defined!\n'
                                      'Bare: No constructor defined!\n'
                                      'accepted\n'), err)

  def test_every_bound_class_has_the_librarys_metaclass(self):
    library = type(test_hooks.unguarded.BenchRecord)
    out, err, code = run_in_child(PRELUDE + (
        'print set(type(globals()[name]) for name in %r)\n' %
        sorted(name for name, _, _ in CLASSES)))
    self.assertEqual((code, out), (0, 'set([%r])\n' % library), err)


# An object, a statement that gives it another class, and a use of the object
# as it was made. All but the last would give it the native layout of
# another class (or of a class of other bound bases) and are refused; the
# object stays as it was.
CLASS_ASSIGNMENTS = [
    ('Buffer("ab")', 'x.__class__ = ZornAuthData', 'ChunkedBuffer(x)'),
    ('ZornAuthData()', 'x.__class__ = subclass(Buffer)', 'x.token'),
    ('Status.AUTH_ERROR', 'x.__class__ = FieldEvent', 'int(x)'),
    ('type("Both", (ZornAuthData, PushNotificationManagerOptions), {})()',
     'x.__class__ = subclass(ZornAuthData)', 'x.token'),
    ('Buffer("ab")', 'object.__setattr__(x, "__class__", ZornAuthData)',
     'ChunkedBuffer(x)'),
    ('manager()', 'object.__setattr__(x, "__class__", subclass(Buffer))',
     'x.Restart()'),
    ('manager_and(ZornAuthData)',
     'vars(object)["__class__"].__set__(x, type("ManagerAndBuffer", '
     '(PushNotificationManager, Buffer), {}))', 'x.token'),
    ('type("Both", (ZornAuthData, PushNotificationManagerOptions), {})()',
     'vars(object)["__class__"].__set__(x, subclass(ZornAuthData))',
     'x.token'),
    ('Buffer("ab")', 'x.__class__ = int', 'ChunkedBuffer(x)'),
    ('subclass(ZornAuthData)()', 'x.__class__ = subclass(ZornAuthData)',
     'x.token'),
]

# Refused __class__ assignments: an object and what is assigned (None to
# delete the attribute), beside plain classes of the same names that the
# interpreter refuses for the same reason, in its own words. Where the
# interpreter refuses the bound case too, its text comes first; where only
# the module does (a layout of other bound bases), the module words the
# refusal as the interpreter would.
REFUSAL_TEXTS = r'''
def plain(name, slots=()):
  return type(name, (object,), {'__slots__': slots})


def refusal(make, to):
  x = make()
  try:
    if to is None:
      del x.__class__
    else:
      x.__class__ = to()
  except TypeError as e:
    return str(e)
  return 'accepted'


both = lambda: type('Both', (ZornAuthData, PushNotificationManagerOptions), {})
CASES = [
    (manager, lambda: object, plain('Plain'), lambda: object),
    (lambda: 1, lambda: subclass(ZornAuthData), lambda: 1,
     lambda: plain('SubZornAuthData')),
    (lambda: Buffer('ab'), lambda: int, plain('Plain'), lambda: int),
    (lambda: Buffer('ab'), lambda: 5, plain('Plain'), lambda: 5),
    (lambda: Buffer('ab'), None, plain('Plain'), None),
    (lambda: subclass(ZornAuthData)(), lambda: subclass(Buffer),
     plain('SubZornAuthData', ('a',)), lambda: plain('SubBuffer', ('b',))),
    (lambda: both()(), lambda: subclass(ZornAuthData),
     plain('Both', ('a',)), lambda: plain('SubZornAuthData', ('b',))),
    (lambda: subclass(ZornAuthData)(), both,
     plain('SubZornAuthData', ('a',)), lambda: plain('Both', ('b',))),
    (plain('Plain'), lambda: subclass(ZornAuthData),
     plain('Plain'), lambda: plain('SubZornAuthData', ('b',))),
    (lambda: subclass(ZornAuthData)(), lambda: plain('Plain'),
     plain('SubZornAuthData', ('a',)), lambda: plain('Plain')),
]
for i, (make, to, plain_make, plain_to) in enumerate(CASES):
  texts = refusal(make, to), refusal(plain_make, plain_to)
  if texts[0] != texts[1] or texts[0] == 'accepted':
    print i, texts
print 'done'
'''


class NativeLayoutTest(unittest.TestCase):
  """An object is read only as the native type it holds."""
  maxDiff = None

  def test_an_object_keeps_its_native_layout(self):
    failures = []
    for i, (make, assignment, use) in enumerate(CLASS_ASSIGNMENTS):
      outcome = 'accepted' if i == len(CLASS_ASSIGNMENTS) - 1 else 'TypeError'
      failure = uses_in_child(PRELUDE + 'x = %s\n' % make, [assignment, use],
                              [outcome, 'accepted'])
      if failure:
        failures.append('%s; %s: %s' % (make, assignment, failure))
    self.assertEqual(failures, [])

  def test_a_refusal_reads_as_the_interpreters_own(self):
    out, err, code = run_in_child(PRELUDE + REFUSAL_TEXTS)
    self.assertEqual((code, out), (0, 'done\n'), out + err)

  def test_a_constructor_called_without_an_object_of_its_class_is_refused(self):
    out, err, code = run_in_child(PRELUDE + (
        'for name in %r:\n'
        '  init = getattr(globals()[name].__init__, "im_func", None)\n'
        '  if init is None:\n'
        '    continue\n'
        '  for args in [(), (5,), (object(),), (Network(),)]:\n'
        '    try:\n'
        '      init(*args)\n'
        '      print name, args, "accepted"\n'
        '    except TypeError:\n'
        '      pass\n'
        'print "done"\n' %
        sorted(name for name, _, _ in CLASSES if name != 'NetworkDelegate')))
    self.assertEqual((code, out), (0, 'done\n'), err)


# The trampolined interfaces, each with one of its overridable methods and a
# call that reaches it from native code, and the metaclasses a host makes
# their subclasses with: the library's, and two that combine it with another,
# whichever comes first. Each round frees a class that overrides nothing
# after the native side called an object of it (made as that class, or given
# it by assignment), then makes one that overrides the method, most often
# where the freed one was.
OVERRIDES = r'''
class AbcFirst(abc.ABCMeta, type(NetworkDelegate)):
  pass


INTERFACES = [
    (TaskExecutor, 'ScheduleWork', lambda x: test_hooks.Schedule(x, 0)),
    (HttpClient, 'Execute',
     lambda x: test_hooks.ExecuteRequest(x, HttpMethod.GET, 'https://h/p',
                                         '', False)),
    (HttpDelegate, 'FlushReceivedDataChunksAsync',
     lambda x: test_hooks.FlushFrom(x, [])),
    (MetricsDelegate, 'RecordAssertion', test_hooks.FailAssertion),
    (InstrumentationProvider, 'RecordTraceEvent',
     lambda x: test_hooks.SendTraceEvent(x, 1)),
    (NetworkDelegate, 'IsOnline', lambda x: NetworkDelegate.IsOnline(x)),
]


def outcome(call, x):
  try:
    call(x)
  except RuntimeError as e:
    return str(e)


def without_override(interface, meta, way, call):
  """Returns the id of a class of `interface` that overrides nothing, freed
  after the native side called an object of it, and what the call gave."""
  bare = subclass(interface, meta)
  if way == 'made':
    x = bare()
  else:
    x = subclass(interface, meta)()
    x.__class__ = bare
  result = outcome(call, x)
  address = id(bare)
  del x, bare
  gc.collect()
  return address, result


reused = 0
for interface, name, call in INTERFACES:
  pure = 'Tried to call pure virtual function "%s::%s"' % (interface.__name__,
                                                          name)
  unheard = None if interface is MetricsDelegate else pure
  for meta in [None, AbcMeta, AbcFirst]:
    for way in ['made', 'assigned']:
      for _ in range(4):
        freed, heard = without_override(interface, meta, way, call)
        calls = []
        over = (meta or type(interface))(
            'Over', (interface,),
            {name: lambda self, *args: calls.append(args)})
        reused += id(over) == freed
        if (heard, outcome(call, over()), len(calls)) != (unheard, None, 1):
          print interface.__name__, meta, way, heard, calls
        del over
        gc.collect()
print 'a class took the place of a freed one:', reused > 0
'''

# Classes of the trampolined interfaces that override nothing, each with
# Python's own call of every method the library may note as not overridden:
# of one interface, of two, of an interface and a classic class, and of an
# interface and a class another module bound (the test hooks' unguarded twin
# stands for one, with a note such a module's trampoline would make). Each
# class's notes go with it.
FREED_NOTES = r'''
location = test_hooks.SiteLocation()
context = native_request()[0].context
CALLS = {
    TaskExecutor: [lambda x: TaskExecutor.ScheduleWork(x, 0, location, None)],
    HttpClient: [lambda x: HttpClient.Execute(x, context, None)],
    HttpDelegate: [
        lambda x: HttpDelegate.OnRequestDataRequested(x, 1),
        lambda x: HttpDelegate.OnRequestDataRequestedAsync(x, 1, None),
        lambda x: HttpDelegate.OnResponseCodeReceived(x, 200),
        lambda x: HttpDelegate.OnResponseHeaderReceived(x, 'k', 'v'),
        lambda x: HttpDelegate.OnResponseDataChunkReceived(x, 'd'),
        lambda x: HttpDelegate.FlushReceivedDataChunksAsync(x, None),
        lambda x: HttpDelegate.OnResponseComplete(x, Status.SUCCESS),
        lambda x: HttpDelegate.IsOnline(x)],
    MetricsDelegate: [lambda x: MetricsDelegate.RecordAssertion(x, location)],
    InstrumentationProvider: [
        lambda x: InstrumentationProvider.RecordTraceEvent(x, trace_event()),
        lambda x: InstrumentationProvider.BeginFieldEvent(x, FieldEvent(3), 1),
        lambda x: InstrumentationProvider.EndFieldEvent(x, FieldEvent(3),
                                                        False, 1),
        lambda x: InstrumentationProvider.Log(x, LogLevel.kInfo, u'l')],
    NetworkDelegate: [
        lambda x: NetworkDelegate.IsOnline(x),
        lambda x: NetworkDelegate.RecordVentorHttpError(
            x, ZornImplementationType.VEXIL_STREAM, 500),
        lambda x: NetworkDelegate.ListenForNetworkStatusChange(x, None)],
    test_hooks.unguarded.BenchRecord: [
        lambda x: test_hooks.NoteAsAnotherModule(type(x))],
}


def init(self):
  for base in type(self).__bases__:
    if base is not Classic:
      base.__init__(self)


notes = test_hooks.NotesOfMethodsNotOverridden
cases = [(cls,) for cls in CALLS]
class Classic:
  pass


cases += [(TaskExecutor, HttpClient), (NetworkDelegate, HttpDelegate),
          (Classic, HttpClient), (HttpClient, Classic),
          (test_hooks.unguarded.BenchRecord, MetricsDelegate)]
for bases in cases:
  before = notes()
  cls = type('Bare', bases, {'__init__': init})
  x = cls()
  calls = sum((CALLS.get(base, []) for base in bases), [])
  for call in calls:
    try:
      call(x)
    except RuntimeError:
      pass
  made = notes() - before
  sys.exc_clear()  # the last error's traceback holds `x`
  del x, cls
  gc.collect()
  if (made, notes() - before) != (len(calls), 0):
    print [b.__name__ for b in bases], made, notes() - before
print 'done'
'''


class OverrideTest(unittest.TestCase):
  """The library notes, per Python class, the methods it found not
  overridden; a class made where a freed one was must not inherit the
  notes."""
  maxDiff = None

  def test_an_override_is_found_whatever_class_was_freed_before(self):
    out, err, code = run_in_child(PRELUDE + OVERRIDES)
    self.assertEqual(
        (code, out), (0, 'a class took the place of a freed one: True\n'),
        out + err[-2000:])

  def test_every_note_of_a_freed_class_goes(self):
    out, err, code = run_in_child(PRELUDE + FREED_NOTES)
    self.assertEqual((code, out), (0, 'done\n'), out + err[-2000:])


# A class with two bound bases, of which __init__ builds those in `built`: its
# object converts to each base it holds, and to no other.
TWO_BASES = r'''
Auth, Options = ZornAuthData, PushNotificationManagerOptions


def both(bases, built):
  def init(self):
    for base in built:
      base.__init__(self)
  return type('Both', bases, {'__init__': init})()
'''

# Uses of such an object, each as one of the bases.
USES_AS = [
    ('Auth', 'x.token.value()'),
    ('Auth', 'x.credentials'),
    ('Auth', 'manager().Start(x, -1, None, None, None)'),
    ('Options', 'x.zorn_token_ttl_secs'),
    ('Options', 'manager(options=x)'),
]


class TwoBasesTest(unittest.TestCase):
  maxDiff = None

  def test_an_object_converts_to_each_base_it_holds(self):
    failures = []
    for bases in ['(Auth, Options)', '(Options, Auth)']:
      for built in [[], ['Auth'], ['Options'], ['Auth', 'Options']]:
        failure = uses_in_child(
            PRELUDE + TWO_BASES +
            'x = both(%s, [%s])\n' % (bases, ', '.join(built)),
            [use for _, use in USES_AS],
            ['accepted' if base in built else 'TypeError'
             for base, _ in USES_AS])
        if failure:
          failures.append('%s, %s: %s' % (bases, built, failure))
    self.assertEqual(failures, [])


# An argument that matches no overload, whose repr the no-match text cannot
# quote as it is: it raises, returns no string, or returns bytes that are not
# UTF-8 or unicode that is not ASCII. Such an argument is quoted by the plain
# object repr, which `quoted` returns for it.
NO_MATCH_PRELUDE = r'''
import sys
import types

BAD_REPRS = [lambda self: 1 / 0, lambda self: 5, lambda self: 'b\xff',
             lambda self: u'b\xe9']


class Unquotable(object):
  pass


class Quoted(object):

  def __init__(self, text):
    self.text = text

  def __repr__(self):
    return self.text


def outcome(statement, b):
  try:
    exec statement in dict(globals(), b=b)
    return 'accepted', None
  except Exception as e:
    return type(e).__name__, str(e)


# The native callbacks that reach the host as Python callables.
class Keeper(HttpDelegate):

  def OnRequestDataRequestedAsync(self, buffer, size, callback):
    self.callback = callback

  def FlushReceivedDataChunksAsync(self, callback):
    self.callback = callback


def body_callback():
  keeper = Keeper()
  HttpDelegate.OnRequestDataRequestedAsync(keeper, 1, lambda *unused: None)
  return keeper.callback


def flush_callback():
  keeper = Keeper()
  HttpDelegate.FlushReceivedDataChunksAsync(keeper, lambda: None)
  return keeper.callback


def scheduled_closure():
  class Keeping(TaskExecutor):

    def ScheduleWork(self, delay_ms, location, closure):
      self.closure = closure

  executor = Keeping()
  test_hooks.Schedule(executor, 0)
  return executor.closure


def network_listener():
  class Listening(Network):

    def ListenForNetworkStatusChange(self, callback):
      self.callback = callback

  network = Listening()
  manager(network_delegate=network)
  return network.callback


def functions_of(member):
  """The bare functions a class member is or holds."""
  if isinstance(member, types.MethodType):
    return [member.im_func]
  if isinstance(member, staticmethod):
    return [member.__func__]
  if isinstance(member, property):
    return sum((functions_of(f) for f in (member.fget, member.fset)), [])
  return [member] if isinstance(member, types.BuiltinFunctionType) else []


def bound_functions():
  """Every function the fillers bound, by a name for the report."""
  found = []
  for name, module in sorted(sys.modules.items()):
    if not name.startswith('orvo.') or module is None:
      continue
    for key, value in sorted(vars(module).items()):
      if isinstance(value, types.BuiltinFunctionType):
        found.append(('%s.%s' % (name, key), value))
      if not isinstance(value, type) or value.__module__ != name:
        continue
      for member, attribute in sorted(vars(value).items()):
        found.extend(('%s.%s.%s' % (name, key, member), function)
                     for function in functions_of(attribute))
  return found
'''

# Calls that match no overload, across the sub-modules: constructors, methods,
# static methods, properties, keyword arguments, and native callbacks. Each
# is a statement that makes the receiver `x` (and any other argument whose
# repr must not change between calls) and a call with the argument `b`.
NO_MATCH_CALLS = [
    ('x = ChunkedBuffer', 'x(b)'),
    ('x = Buffer', 'x(b, size=b)'),
    ('x = Status', 'x(b)'),
    ('x = test_hooks.SiteLocation()', 'x.ToString(b)'),
    ('x = Instrumentation', 'x.Initialize(b)'),
    ('x = HttpDelegate()', 'x.OnResponseHeaderReceived(u"key", value=b)'),
    ('x = MetricsDelegate()', 'x.RecordAssertion(b)'),
    ('x = make_options()', 'x.zorn_web_api_key = b'),
    ('x = ZornAuthData()', 'x.token = b'),
    ('x = ZornAuthData().credentials', 'x.ParseFromString(b)'),
    ('x = manager()', 'x.SubscribeToMyKesta(b, u"s", None)'),
    ('x = manager(); y = ZornAuthData()',
     'x.Start(y, -1, None, None, None, extra=b)'),
    ('x = test_hooks', 'x.TraceEventId(b)'),
    ('x = body_callback()', 'x(b)'),
    ('x = flush_callback()', 'x(b)'),
    ('x = scheduled_closure()', 'x(b)'),
    ('x = network_listener()', 'x(b)'),
]


class NoMatchTest(unittest.TestCase):
  maxDiff = None

  def test_an_unquotable_argument_is_quoted_by_the_plain_repr(self):
    # The text must be the library's own, as it reads for an argument whose
    # repr is that plain repr.
    failures = []
    for setup, call in NO_MATCH_CALLS:
      out, err, code = run_in_child(PRELUDE + NO_MATCH_PRELUDE + setup + (
          '\nfor bad in BAD_REPRS:\n'
          '  Unquotable.__repr__ = bad\n'
          '  b = Unquotable()\n'
          '  kind, text = outcome(%r, b)\n'
          '  _, reference = outcome(%r, Quoted(object.__repr__(b)))\n'
          '  if kind == "TypeError" and text == reference:\n'
          '    print "quoted"\n'
          '  else:\n'
          '    print kind, repr(text), repr(reference)\n' % (call, call)))
      if (code, out) != (0, 'quoted\n' * 4):
        failures.append('%s: exit %d\n%s%s' % (call, code, out, err))
    self.assertEqual(failures, [])

  def test_an_interrupt_while_an_argument_is_quoted_is_let_through(self):
    out, err, code = run_in_child(PRELUDE + NO_MATCH_PRELUDE + (
        'def raising(error):\n'
        '  def repr_(self):\n'
        '    raise error\n'
        '  return repr_\n'
        'for setup, call in %r:\n'
        '  exec setup\n'
        '  for error in (KeyboardInterrupt, SystemExit):\n'
        '    Unquotable.__repr__ = raising(error)\n'
        '    try:\n'
        '      exec call in dict(globals(), b=Unquotable())\n'
        '      print call, "accepted"\n'
        '    except BaseException as e:\n'
        '      if type(e) is not error:\n'
        '        print call, type(e).__name__\n'
        'print "done"\n' % NO_MATCH_CALLS))
    self.assertEqual((code, out), (0, 'done\n'), err)

  def test_every_bound_function_survives_arguments_it_cannot_quote(self):
    out, err, code = run_in_child(PRELUDE + NO_MATCH_PRELUDE + (
        'Unquotable.__repr__ = BAD_REPRS[0]\n'
        'for name, function in bound_functions():\n'
        '  print name\n'
        '  for count in range(1, 8):\n'
        '    try:\n'
        '      function(*[Unquotable() for _ in range(count)])\n'
        '    except Exception:\n'
        '      pass\n'
        'print "survived"\n'))
    self.assertEqual((code, out.splitlines()[-1:]), (0, ['survived']),
                     out[-2000:] + err[-2000:])


class PicklingTest(unittest.TestCase):
  maxDiff = None

  def test_enums_round_trip_and_every_other_class_refuses_at_dumps(self):
    failures = []
    for name, make, _ in CLASSES:
      if make is None:
        continue
      out, err, code = run_in_child(PRELUDE + (
          'x = %s\n'
          'for module in (pickle, cPickle):\n'
          '  for protocol in range(pickle.HIGHEST_PROTOCOL + 1):\n'
          '    try:\n'
          '      data = module.dumps(x, protocol)\n'
          '    except TypeError:\n'
          '      print "refused"\n'
          '      continue\n'
          '    copy = module.loads(data)\n'
          '    same = type(copy) is type(x) and copy == x\n'
          '    print "round trip" if same else "changed"\n'
          '    del copy\n'
          '    gc.collect()\n' % make))
      outcome = 'round trip' if name in ENUMS else 'refused'
      if (code, out) != (0, (outcome + '\n') * 6):
        failures.append('%s: exit %d\n%s%s' % (name, code, out, err))
    self.assertEqual(failures, [])

  def test_the_refusal_names_the_class(self):
    out, err, code = run_in_child(PRELUDE + (
        'try:\n'
        '  pickle.dumps(Network())\n'
        'except TypeError as e:\n'
        '  print e\n'))
    self.assertEqual((code, out), (0, "can't pickle Network objects\n"), err)


if __name__ == '__main__':
  unittest.main()
