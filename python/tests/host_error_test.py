# Errors a Python host raises where native code calls it: native code goes on
# with each call's fallback, the Python call into the module under way on the
# thread raises the error once it returns, and an error nobody waits for is
# reported as unraisable.
import functools
import gc
import sys
import thread
import unittest

from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import LogLevel
from orvo.client.base.task_executor import TaskExecutor
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo.client.common.http_delegate import HttpDelegate
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo.client.proto.status_proto import Status
from orvo.invalidations.push_notification_manager import \
    PushNotificationManager
from orvo.invalidations.zorn import NetworkDelegate
from orvo import test_hooks
from support import LogOnly
from support import native_request
from support import StandardError
from support import run_in_child

GENERIC_ERROR = int(Status.GENERIC_ERROR)


class HostError(Exception):
  """What a hook raises on purpose."""


def raising(error):
  def hook(*unused):
    raise error
  return hook


class RaisingLog(InstrumentationProvider):

  def __init__(self, error):
    InstrumentationProvider.__init__(self)
    self.error = error

  def Log(self, log_level, line):
    raise self.error


class RuleTest(unittest.TestCase):

  def call_in_turn(self, hooks):
    """Calls `hooks` through the module as native code calls the host;
    returns the error the call raised and what went to standard error."""
    called = []

    def record(hook):
      def call():
        called.append(hook)
        hook()
      return call

    with StandardError() as err:
      try:
        test_hooks.CallHostInTurn([record(hook) for hook in hooks])
        raised = None
      except BaseException as e:  # pylint: disable=broad-except
        raised = e
    self.assertEqual(called, hooks, 'native code stopped at a host error')
    return raised, err.text

  def test_the_caller_receives_the_first_error_and_an_interrupt_first(self):
    # Of the errors raised during one call, the caller receives the first,
    # unless an interrupt (not an Exception) came later: an interrupt always
    # reaches it. Every other error is reported as unraisable.
    fine = lambda: None
    value = raising(ValueError('first'))
    runtime = raising(RuntimeError('second'))
    interrupt = raising(KeyboardInterrupt('stop'))
    leave = raising(SystemExit(3))
    cases = [
        ([fine], None, []),
        ([value, fine], ValueError, []),
        ([fine, value, runtime, fine], ValueError, ['RuntimeError']),
        ([value, interrupt], KeyboardInterrupt, ['ValueError']),
        ([interrupt, value], KeyboardInterrupt, ['ValueError']),
        ([value, leave, runtime], SystemExit, ['ValueError', 'RuntimeError']),
        ([leave, interrupt], SystemExit, ['KeyboardInterrupt']),
    ]
    for hooks, expected, reported in cases:
      raised, text = self.call_in_turn(hooks)
      case = [h.__name__ for h in hooks]
      self.assertIs(type(raised) if raised else None, expected, case)
      for name in ['ValueError', 'RuntimeError', 'KeyboardInterrupt',
                   'SystemExit']:
        self.assertEqual(name in text, name in reported, (case, name, text))
      if reported:
        self.assertIn('test_hooks.CallHostInTurn', text)

  def test_reports_run_outside_native_handlers(self):
    # A report runs Python code (here the standard error's write), from
    # which a host on greenlets may switch to another greenlet that handles
    # an error of its own.
    written = []

    class Recorder(object):

      def write(self, text):
        written.append(test_hooks.HandlingAnError())

    saved, sys.stderr = sys.stderr, Recorder()
    try:
      self.call_in_turn([raising(ValueError('held')),
                         raising(RuntimeError('reported'))])
    finally:
      sys.stderr = saved
    self.assertTrue(written)
    self.assertNotIn(True, written)

  def test_the_error_is_the_one_the_hook_raised(self):
    error = HostError('the host failed')
    raised, _ = self.call_in_turn([raising(error)])
    self.assertIs(raised, error)

  def test_each_call_receives_the_errors_of_its_own_hooks(self):
    # A hook that calls into the module receives the errors raised below its
    # own call; what it catches never reaches the outer caller, and what it
    # lets through does.
    seen = []

    def catches():
      try:
        test_hooks.CallHostInTurn([raising(HostError('inner'))])
      except HostError as e:
        seen.append(str(e))

    def lets_through():
      test_hooks.CallHostInTurn([raising(ValueError('through'))])

    raised, text = self.call_in_turn([catches])
    self.assertEqual((raised, seen, text), (None, ['inner'], ''))
    raised, _ = self.call_in_turn([raising(HostError('outer')), catches])
    self.assertEqual((str(raised), seen), ('outer', ['inner', 'inner']))
    raised, _ = self.call_in_turn([lets_through])
    self.assertEqual(str(raised), 'through')

  def test_an_error_nobody_waits_for_is_unraisable(self):
    provider = RaisingLog(HostError('on a worker'))
    Instrumentation.Initialize(provider)
    try:
      with StandardError() as err:
        test_hooks.LogFromWorkerThread(LogLevel.kError, 'x')
    finally:
      Instrumentation.Initialize(None)
    self.assertIn("HostError('on a worker',) in u'InstrumentationProvider::Log'",
                  err.text)


def execute(client):
  """Starts a request from native code through `client`, whose Execute
  raises HostError; returns the probe of the request's native delegate."""
  probe = test_hooks.RequestProbe()
  try:
    test_hooks.ExecuteRequestWith(probe, client, HttpMethod.POST,
                                  'https://h/a', 'body', False)
  except HostError:
    return probe
  raise AssertionError('Execute raised nothing')


class LosesTasks(TaskExecutor):

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    raise HostError('no timer thread')


class FallbackTest(unittest.TestCase):
  """What each host call gives native code in place of a raising hook."""

  def tearDown(self):
    Instrumentation.Initialize(None)

  def test_a_raising_execute_is_a_request_that_failed_once(self):
    # Whatever the host did with the delegate before it raised, the request
    # completes once: the requester's retry policy runs, and nothing the
    # host does with the delegate afterwards reaches it.
    class Drops(HttpClient):

      def Execute(self, request_context, delegate):
        raise HostError('cannot start a thread')

    class Keeps(HttpClient):

      def Execute(self, request_context, delegate):
        self.delegate = delegate
        delegate.OnResponseCodeReceived(200)
        raise HostError('cannot start a thread')

    class CompletesFirst(HttpClient):

      def Execute(self, request_context, delegate):
        self.delegate = delegate
        delegate.OnResponseCodeReceived(503)
        delegate.OnResponseComplete(Status.TEMPORARILY_UNAVAILABLE)
        raise HostError('after the end')

    failed = 'complete %d' % GENERIC_ERROR
    cases = [(Drops, [failed]), (Keeps, ['code 200', failed]),
             (CompletesFirst, ['code 503', 'complete %d' %
                               Status.TEMPORARILY_UNAVAILABLE])]
    for cls, expected in cases:
      client = cls()
      probe = execute(client)
      self.assertEqual(list(probe.events), expected, cls.__name__)
      delegate = getattr(client, 'delegate', None)
      if cls is Keeps:
        # The request is over for the native side.
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseDataChunkReceived('late')
        delegate.OnResponseComplete(Status.SUCCESS)
        self.assertEqual(delegate.OnRequestDataRequested(4), (0, u''))
        self.assertEqual((list(probe.events), probe.data), (expected, ''))
      del delegate, client
      gc.collect()
      self.assertTrue(probe.delegate_destroyed, cls.__name__)

  def test_an_execute_without_override_is_a_request_that_failed(self):
    probe = test_hooks.RequestProbe()
    with self.assertRaises(RuntimeError):
      test_hooks.ExecuteRequestWith(probe, HttpClient(), HttpMethod.GET,
                                    'https://h/a', '', False)
    self.assertEqual(list(probe.events), ['complete %d' % GENERIC_ERROR])

  def test_a_task_whose_scheduling_raised_runs_when_the_call_returns(self):
    # Once, and not before the Python call that scheduled it returns; a
    # task the host ran or keeps to run later runs no second time.
    ran = []

    class RunsFirst(TaskExecutor):

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        schedule_work_closure()
        raise HostError('after running it')

    class Keeps(TaskExecutor):

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.closure = schedule_work_closure
        raise HostError('no timer thread')

    for cls in (LosesTasks, RunsFirst, Keeps):
      del ran[:]
      executor = cls()
      with self.assertRaises(HostError):
        test_hooks.ScheduleCall(executor, lambda: ran.append(cls.__name__))
      self.assertEqual(ran, [cls.__name__])
      if cls is Keeps:
        executor.closure()
        self.assertEqual(ran, [cls.__name__])
    with self.assertRaises(RuntimeError):
      test_hooks.ScheduleCall(TaskExecutor(), lambda: ran.append('bare'))
    self.assertEqual(ran[-1], 'bare')

  def test_a_task_runs_once_the_outermost_call_returns(self):
    # Scheduled from inside a hook, the task waits for the native code below
    # that hook to finish as well; also from a hook that is no Python
    # function, whose call into the module is made from the same frame as
    # the call below it.
    ran = []

    def hook():
      try:
        test_hooks.ScheduleCall(LosesTasks(), lambda: ran.append('task'))
      except HostError:
        ran.append('inner call returned')

    test_hooks.CallHostInTurn([hook, lambda: ran.append('next hook')])
    self.assertEqual(ran, ['inner call returned', 'next hook', 'task'])
    del ran[:]
    with self.assertRaises(HostError):
      test_hooks.CallHostInTurn([
          functools.partial(test_hooks.ScheduleCall, LosesTasks(),
                            lambda: ran.append('task')),
          lambda: ran.append('next hook')])
    self.assertEqual(ran, ['next hook', 'task'])

  def test_what_a_waiting_task_leaves_waiting_runs_at_the_next_return(self):
    # Once per return, not in a loop, and never inside a call.
    ran = []

    def task():
      ran.append('task')
      try:
        test_hooks.ScheduleCall(LosesTasks(), task)
      except HostError:
        pass

    with self.assertRaises(HostError):
      test_hooks.ScheduleCall(LosesTasks(), task)
    self.assertEqual(ran, ['task'])
    test_hooks.CallHostInTurn([test_hooks.SiteLocation,
                               lambda: ran.append('inner call returned')])
    self.assertEqual(ran, ['task', 'inner call returned', 'task'])
    test_hooks.SiteLocation()
    self.assertEqual(ran, ['task', 'inner call returned', 'task', 'task'])

  def test_a_task_scheduled_while_no_overload_matches_runs(self):
    # The call ends without a return of its own when quoting its arguments
    # raised: its tasks run at the next.
    ran = []

    class Quoted(object):

      def __repr__(self):
        try:
          test_hooks.ScheduleCall(LosesTasks(), lambda: ran.append('task'))
        except HostError:
          pass
        raise ValueError('no text')

    with self.assertRaises(TypeError):
      test_hooks.SiteLocation(Quoted())
    self.assertEqual(ran, [])
    test_hooks.SiteLocation()
    self.assertEqual(ran, ['task', 'task'])

  def test_a_task_runs_while_the_calls_own_error_waits(self):
    # A call that ends with its own error (here a constructor that a host
    # error ends) still runs the tasks waiting for it, and they find no
    # error pending: the collector, for one, ends the process if it does.
    out, err, code = run_in_child(
        'import gc\n'
        'from host_error_test import *\n'
        'from push_notification_manager_test import *\n'
        'ran = []\n'
        'class Online(Network):\n'
        '  def IsOnline(self):\n'
        '    try:\n'
        '      test_hooks.ScheduleCall(LosesTasks(),\n'
        '                              lambda: ran.append(gc.collect()))\n'
        '    except HostError:\n'
        '      pass\n'
        '    raise ValueError("offline, or not")\n'
        'try:\n'
        '  PushNotificationManager(options(), Online(), Metrics(), Executor(),\n'
        '                          Client())\n'
        'except ValueError as e:\n'
        '  print e, len(ran)\n')
    self.assertEqual((code, out), (0, 'offline, or not 1\n'), err)

  def test_a_raising_log_line_goes_to_standard_error(self):
    provider = RaisingLog(HostError('log file full'))
    Instrumentation.Initialize(provider)
    with StandardError() as err:
      with self.assertRaises(HostError):
        test_hooks.LogLine(LogLevel.kError, 'kept line')
    self.assertTrue(err.text.endswith(':LogLine kept line\n'), err.text)

  def test_a_raising_assertion_hook_leaves_the_failure_logged(self):
    class Raising(MetricsDelegate):

      def RecordAssertion(self, location):
        raise HostError('metrics down')

    provider = LogOnly()
    Instrumentation.Initialize(provider)
    with self.assertRaises(HostError):
      test_hooks.FailAssertion(Raising())
    self.assertEqual(len(provider.lines), 1)
    self.assertIn('Assertion failed: checked == 2', provider.lines[0])

  def test_a_python_delegate_that_raises_still_calls_back_once(self):
    # A native caller of a Python-made delegate waits for its callbacks.
    class Raising(HttpDelegate):

      def OnRequestDataRequestedAsync(self, buffer, size, callback):
        self.data_callback = callback
        raise HostError('no body')

      def FlushReceivedDataChunksAsync(self, callback):
        self.flush_callback = callback
        raise HostError('no flush')

    class CallsFirst(HttpDelegate):

      def OnRequestDataRequestedAsync(self, buffer, size, callback):
        callback(2)
        raise HostError('after the answer')

      def FlushReceivedDataChunksAsync(self, callback):
        callback()
        raise HostError('after the flush')

    for cls, counts in ((Raising, [0]), (CallsFirst, [2])):
      delegate, answers, flushes = cls(), [], []
      with self.assertRaises(HostError):
        test_hooks.AskForDataAsync(delegate, 4, answers)
      with self.assertRaises(HostError):
        test_hooks.FlushFrom(delegate, flushes)
      if cls is Raising:
        delegate.data_callback(3)
        delegate.flush_callback()
      self.assertEqual((answers, flushes), (counts, [True]), cls.__name__)


def refusing(interface, *names):
  """A subclass of `interface` whose overrides of `names` raise HostError
  with the method's name."""
  def override(name):
    def hook(self, *unused):
      raise HostError(name)
    return hook
  return type('Refusing' + interface.__name__, (interface,),
              dict((name, override(name)) for name in names))


class PythonCallerTest(unittest.TestCase):
  """Python's own call of a bound method of a host interface, whose override
  raises: the caller takes the error, and none of the fallbacks native
  callers get runs for it."""

  def test_each_attempt_raises_and_nothing_runs_in_the_hosts_place(self):
    # A caller that takes the error as "not done" tries again: each attempt
    # must leave nothing done.
    done = []
    location = test_hooks.SiteLocation()
    client, _ = native_request()
    executor = refusing(TaskExecutor, 'ScheduleWork')()
    http = refusing(HttpClient, 'Execute')()
    delegate = refusing(HttpDelegate, 'OnRequestDataRequested',
                        'OnRequestDataRequestedAsync',
                        'FlushReceivedDataChunksAsync', 'IsOnline')()
    network = refusing(NetworkDelegate, 'IsOnline')()
    provider = refusing(InstrumentationProvider, 'Log')()
    calls = [
        ('ScheduleWork', lambda i: TaskExecutor.ScheduleWork(
            executor, 0, location, lambda: done.append(i))),
        ('Execute', lambda i: HttpClient.Execute(http, client.context,
                                                 client.delegate)),
        ('OnRequestDataRequested',
         lambda i: HttpDelegate.OnRequestDataRequested(delegate, 4)),
        ('OnRequestDataRequestedAsync',
         lambda i: HttpDelegate.OnRequestDataRequestedAsync(
             delegate, 4, lambda *answer: done.append((i, answer)))),
        ('FlushReceivedDataChunksAsync',
         lambda i: HttpDelegate.FlushReceivedDataChunksAsync(
             delegate, lambda: done.append(i))),
        ('IsOnline', lambda i: HttpDelegate.IsOnline(delegate)),
        ('IsOnline', lambda i: NetworkDelegate.IsOnline(network)),
        ('Log', lambda i: InstrumentationProvider.Log(
            provider, LogLevel.kError, 'line %d' % i)),
    ]
    for name, call in calls:
      del done[:]
      errors = []
      with StandardError() as err:
        for attempt in range(3):
          try:
            call(attempt)
          except HostError as e:
            errors.append(str(e))
      self.assertEqual((errors, done, err.text), ([name] * 3, [], ''), name)

  def test_a_native_call_under_the_override_keeps_its_fallback(self):
    # Only the call Python made itself takes the error: the override's own
    # call into the module reaches the same object's trampoline as native
    # code does, and its task still runs in the host's place.
    ran = []

    class SchedulesNatively(TaskExecutor):

      nested = False

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        if not self.nested:
          self.nested = True
          try:
            test_hooks.ScheduleCall(self, lambda: ran.append('native'))
          except HostError:
            ran.append('inner call returned')
        raise HostError('no timer thread')

    with self.assertRaises(HostError):
      TaskExecutor.ScheduleWork(SchedulesNatively(), 0,
                                test_hooks.SiteLocation(),
                                lambda: ran.append('python'))
    self.assertEqual(ran, ['inner call returned', 'native'])


# Host errors that cross the module, 100,000 of each kind in a child, after
# a warm-up: what the process keeps grows by the pages the interpreter and
# the allocator hold on to at most, far below the megabytes that a few bytes
# left behind per error would add.
LEAKS = r'''
import functools
import gc
import sys
import os
from host_error_test import *
from push_notification_manager_test import Client, Executor, Metrics
from push_notification_manager_test import options


class Offline(NetworkDelegate):

  def IsOnline(self):
    raise HostError('no network')

  def RecordVentorHttpError(self, zorn_implementation_type, http_code):
    pass

  def ListenForNetworkStatusChange(self, callback):
    pass


class Refuses(HttpClient):

  def Execute(self, request_context, delegate):
    raise HostError('no thread')


def resident():
  gc.collect()
  with open('/proc/self/statm') as statm:
    return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
provider = RaisingLog(HostError('log file full'))
Instrumentation.Initialize(provider)
client, executor, location = Refuses(), LosesTasks(), test_hooks.SiteLocation()
parts = options(), Offline(), Metrics(), Executor(), Client()
KINDS = [
    ('execute', lambda: test_hooks.ExecuteRequest(client, HttpMethod.GET,
                                                  'https://h/a', '', False)),
    ('log', lambda: test_hooks.LogLine(LogLevel.kError, 'line')),
    ('constructor', lambda: PushNotificationManager(*parts)),
    ('python caller',
     lambda: TaskExecutor.ScheduleWork(executor, 0, location, None)),
]
for name, call in KINDS:
  for count in (5000, 100000):
    before = resident()
    for _ in xrange(count):
      try:
        call()
      except HostError:
        pass
  grown = resident() - before
  if grown > 1000000:
    print name, grown
print 'done'
'''


class LeakTest(unittest.TestCase):

  def test_host_errors_leave_nothing_behind(self):
    out, err, code = run_in_child(LEAKS)
    self.assertEqual((code, out), (0, 'done\n'), err[-2000:])


if __name__ == '__main__':
  unittest.main()
