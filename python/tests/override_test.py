# Which call of a host interface's method reaches the host's override: a
# native call always does, whatever Python frame runs, so a host may call
# the module back from inside its own override (a greenlet host completing a
# request inside its own Execute); so does Python's own call of the bound
# method, except where the override of that method on that object is the
# caller, directly or through a helper, on the running greenlet: then the
# call is the override calling its base, and answers as the base does.
import types
import unittest

# Installed by dev.sh for the suites: a missing package fails the suite.
import greenlet

from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import LogLevel
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo.client.common.http_delegate import HttpDelegate
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.invalidations.zorn import NetworkDelegate
from orvo import test_hooks
from support import native_request
from support import run_in_child


class Events(InstrumentationProvider):

  def RecordTraceEvent(self, event):
    self.event = event


def trace_event():
  events = Events()
  test_hooks.SendTraceEvent(events, 7)
  return events.event


def pure(interface, name):
  return 'Tried to call pure virtual function "%s::%s"' % (interface.__name__,
                                                          name)


LOCATION = test_hooks.SiteLocation()
CONTEXT = native_request()[0].context
EVENT = trace_event()

# Per overridable method: its interface, its name, what the override
# returns, a native call of it on an object and Python's own call of it,
# each a callable and the arguments that follow the object, and what the
# base answers (the error it raises, or None).
METHODS = [
    (TaskExecutor, 'ScheduleWork', None,
     (test_hooks.Schedule, (0,)),
     (TaskExecutor.ScheduleWork, (0, LOCATION, None))),
    (HttpClient, 'Execute', None,
     (test_hooks.ExecuteRequest,
      (HttpMethod.GET, 'https://h/p', '', False)),
     (HttpClient.Execute, (CONTEXT, None))),
    (HttpDelegate, 'OnRequestDataRequested', 0,
     (test_hooks.RequestDataFrom, ('ab',)),
     (HttpDelegate.OnRequestDataRequested, (2,))),
    (HttpDelegate, 'FlushReceivedDataChunksAsync', None,
     (test_hooks.FlushFrom, ([],)),
     (HttpDelegate.FlushReceivedDataChunksAsync, (None,))),
    (NetworkDelegate, 'IsOnline', True,
     (test_hooks.AskIsOnline, ()),
     (NetworkDelegate.IsOnline, ())),
    (InstrumentationProvider, 'RecordTraceEvent', None,
     (test_hooks.SendTraceEvent, (1,)),
     (InstrumentationProvider.RecordTraceEvent, (EVENT,))),
    (InstrumentationProvider, 'Log', None,
     (test_hooks.LogTo, (LogLevel.kInfo, 'line')),
     (InstrumentationProvider.Log, (LogLevel.kInfo, u'line'))),
    (MetricsDelegate, 'RecordAssertion', None,
     (test_hooks.FailAssertion, ()),
     (MetricsDelegate.RecordAssertion, (LOCATION,))),
]


def base_answer(interface, name):
  return None if interface is MetricsDelegate else pure(interface, name)


def answer_of(call, x):
  """What `call` on `x` gives: None, or the text of its RuntimeError."""
  function, args = call
  try:
    function(x, *args)
  except RuntimeError as e:
    return str(e)


def named(function, name):
  """`function` under `name`, its code's name included, as a method of
  that name written out in a class would be."""
  code = function.__code__
  code = types.CodeType(
      code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags,
      code.co_code, code.co_consts, code.co_names, code.co_varnames,
      code.co_filename, name, code.co_firstlineno, code.co_lnotab,
      code.co_freevars, code.co_cellvars)
  return types.FunctionType(code, function.__globals__, name,
                            function.__defaults__, function.__closure__)


def passed_on(function):
  """`function` as a decorator that logs or times calls wraps it: the
  wrapper passes every argument on."""

  def wrapper(*args):
    return function(*args)

  return wrapper


def host_class(interface, name, result, native, python, code_name=None):
  """A Python subclass of `interface` whose override of `name` counts its
  calls and does the next of the object's `steps`, if any, returning
  `result`. Each step's call is made from the override's own frame, but
  for 'helper', which calls the base through a helper function; 'other'
  calls the method through the interface on the object's `other`. The
  override's code is named `code_name` if given, as a function bound under
  the method's name in its class body (`IsOnline = _online`) is."""

  def override(self, *unused):
    self.calls += 1
    step = self.steps.pop(0) if self.steps else None
    if step == 'native':
      native[0](self, *native[1])
    elif step in ('base', 'other'):
      try:
        python[0](self if step == 'base' else self.other, *python[1])
        self.answers.append(None)
      except RuntimeError as e:
        self.answers.append(str(e))
    elif step == 'helper':
      self.answers.append(answer_of(python, self))
    elif step == 'through the module':
      # Python's own call, made by a callable the module calls inside the
      # override: not the override calling its base.
      test_hooks.CallHostInTurn([lambda: python[0](self, *python[1])])
    elif step == 'park':
      greenlet.getcurrent().parent.switch()
      try:
        python[0](self, *python[1])
        self.answers.append(None)
      except RuntimeError as e:
        self.answers.append(str(e))
    return result

  def init(self, *steps):
    interface.__init__(self)
    self.calls, self.steps, self.answers = 0, list(steps), []
    self.other = None

  return type('Host' + name, (interface,),
              {name: named(override, code_name or name), '__init__': init})


class OverrideTest(unittest.TestCase):

  def each_method(self, check, code_name=lambda name: None):
    """Runs check(interface, name, cls, native, python) for every method,
    its override's code named code_name(name); returns the failures it
    reported, each with its method."""
    failures = []
    for interface, name, result, native, python in METHODS:
      cls = host_class(interface, name, result, native, python,
                       code_name(name))
      failure = check(interface, name, cls, native, python)
      if failure:
        failures.append((name, failure))
    return failures

  def test_a_native_call_from_inside_the_override_reaches_it(self):
    # As when a greenlet host completes a request from its own Execute and
    # the module starts the next one there.
    def check(interface, name, cls, native, python):
      x = cls('native')
      error = answer_of(native, x)
      if (error, x.calls) != (None, 2):
        return error, x.calls
    self.assertEqual(self.each_method(check), [])

  def test_pythons_own_call_reaches_the_override(self):
    # From outside any override, and from a callable the module calls
    # inside the override itself.
    def check(interface, name, cls, native, python):
      x = cls()
      outside = answer_of(python, x), x.calls
      x = cls('through the module')
      inside = answer_of(native, x), x.calls
      if (outside, inside) != ((None, 1), (None, 2)):
        return outside, inside
    self.assertEqual(self.each_method(check), [])

  def test_an_override_calling_its_base_gets_the_bases_answer(self):
    # Once, directly or through a helper, whoever called the override: the
    # module, Python through the bound method, or the host's own code
    # calling the method on its object, which the module never sees.
    def check(interface, name, cls, native, python):
      own = (lambda x, *args: getattr(x, name)(*args), python[1])
      seen = []
      for step in ('base', 'helper'):
        for call in (native, python, own):
          x = cls(step)
          error = answer_of(call, x)
          seen.append((step, error, x.calls, x.answers))
      expected = [(step, None, 1, [base_answer(interface, name)])
                  for step in ('base', 'helper') for _ in range(3)]
      if seen != expected:
        return seen
    self.assertEqual(self.each_method(check), [])

  def test_an_override_under_another_name_calling_its_base_gets_it(self):
    # An override bound under another name (`IsOnline = _online`), bare or
    # decorated, runs no frame of the method's name. Called by the module or
    # by Python through the bound method, what the module recorded of the
    # override it called, and of the call it was made in, tells it calling
    # its base; called by the host's own code, which the module never sees,
    # a frame running the override's own code on the object does. Once,
    # from recursion, either way.
    def check(interface, name, cls, native, python):
      own = (lambda x, *args: getattr(x, name)(*args), python[1])
      decorated = type(cls.__name__, (cls,),
                       {name: passed_on(vars(cls)[name])})
      seen = []
      for shape in (cls, decorated):
        for step in ('base', 'helper'):
          for call in (native, python, own):
            x = shape(step)
            error = answer_of(call, x)
            seen.append((step, error, x.calls, x.answers))
      expected = [(step, None, 1, [base_answer(interface, name)])
                  for _ in range(2) for step in ('base', 'helper')
                  for _ in range(3)]
      if seen != expected:
        return seen
    self.assertEqual(self.each_method(check, lambda name: '_' + name), [])

  def test_an_override_set_on_the_object_calling_its_base_gets_it(self):
    # A closure set on the object over its override, which is bound under
    # another name (`x.IsOnline = lambda: ...`, as a host wraps one object's
    # method to log its calls), is what the lookup finds: no frame runs it,
    # nor a method of that name, with the object first, so only what the
    # module recorded tells the override under it calling its base, once.
    def check(interface, name, cls, native, python):
      seen = []
      for step in ('base', 'helper'):
        for call in (native, python):
          x = cls(step)
          method = getattr(x, name)
          setattr(x, name, lambda *args: method(*args))
          error = answer_of(call, x)
          seen.append((step, error, x.calls, x.answers))
      expected = [(step, None, 1, [base_answer(interface, name)])
                  for step in ('base', 'helper') for _ in range(2)]
      if seen != expected:
        return seen
    self.assertEqual(self.each_method(check, lambda name: '_' + name), [])

  def test_an_override_calling_the_method_on_another_object_reaches_it(self):
    # The override's frame runs a method of that name, but on another object
    # than the one called: not the override calling its base, however the
    # first was called.
    def check(interface, name, cls, native, python):
      own = (lambda x, *args: getattr(x, name)(*args), python[1])
      seen = []
      for call in (native, python, own):
        x, y = cls('other'), cls()
        x.other = y
        error = answer_of(call, x)
        seen.append((error, x.calls, x.answers, y.calls))
      if seen != [(None, 1, [None], 1)] * 3:
        return seen
    self.assertEqual(self.each_method(check), [])

  def test_another_greenlets_override_under_way_changes_nothing(self):
    # One greenlet's override of the object waits inside; meanwhile another
    # greenlet's own call reaches the override, and an override of the
    # object there calling its base gets the base's answer; so does the
    # waiting one, once it goes on.
    def check(interface, name, cls, native, python):
      x = cls('park', None, 'helper')
      waiting = greenlet.greenlet(lambda: answer_of(native, x))
      waiting.switch()
      seen = [answer_of(python, x), answer_of(native, x)]
      seen.append(waiting.switch())
      base = base_answer(interface, name)
      if (seen, x.calls, x.answers, waiting.dead) != (
          [None] * 3, 3, [base, base], True):
        return seen, x.calls, x.answers, waiting.dead
    self.assertEqual(self.each_method(check), [])

  def test_a_decorated_override_calling_another_by_its_class_reaches_it(self):
    # One decorator's wrapper runs every override it wraps, on the same
    # object: the trace override's wrapper is not the Log override's, and
    # its call of Log reaches the host's, however it was called.
    logged = []

    class Provider(InstrumentationProvider):

      @passed_on
      def RecordTraceEvent(self, event):
        InstrumentationProvider.Log(self, LogLevel.kInfo, u'traced')

      @passed_on
      def Log(self, log_level, line):
        logged.append(line)

    provider = Provider()
    test_hooks.SendTraceEvent(provider, 1)
    InstrumentationProvider.RecordTraceEvent(provider, EVENT)
    provider.RecordTraceEvent(EVENT)
    self.assertEqual(logged, ['traced'] * 3)

  def test_a_task_run_inline_by_its_executor_may_schedule_through_it(self):
    # The executor runs a task at once inside its own ScheduleWork, and the
    # task schedules the next through the class: not a base call.
    ran = []

    class Inline(TaskExecutor):

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        ran.append(delay_ms)
        if schedule_work_closure is not None:
          schedule_work_closure()

    executor = Inline()

    def task():
      if len(ran) < 3:
        TaskExecutor.ScheduleWork(executor, len(ran), LOCATION, task)

    TaskExecutor.ScheduleWork(executor, 0, LOCATION, task)
    self.assertEqual(ran, [0, 1, 2])


# A provider whose every line makes the module log again, for ever: the
# loop is the host's, but it must end in a host error raised to the
# outermost call, not in a crash, on a thread with the default stack.
ENDLESS_LOG = r'''
import sys
import threading
from orvo import test_hooks
from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import LogLevel


class Echo(InstrumentationProvider):

  depth = 0

  def Log(self, log_level, line):
    Echo.depth += 1
    test_hooks.LogLine(log_level, 'again')


provider = Echo()
Instrumentation.Initialize(provider)


def run():
  Echo.depth = 0
  try:
    test_hooks.LogLine(LogLevel.kInfo, 'again')
    print 'returned',
  except RuntimeError as e:
    print str(e).startswith('maximum recursion depth exceeded'),
  print Echo.depth > 100,


run()
worker = threading.Thread(target=run)
worker.start()
worker.join()
'''


class EndlessReentryTest(unittest.TestCase):

  def test_an_override_entering_itself_for_ever_ends_in_a_host_error(self):
    out, err, code = run_in_child(ENDLESS_LOG)
    self.assertEqual((code, out), (0, 'True True True True\n'), err[-2000:])


if __name__ == '__main__':
  unittest.main()
