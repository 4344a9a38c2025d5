# Python callables the host hands the module to be called back from native
# code: any callable is taken, built-in ones included (a list's append, a
# greenlet's switch, a compiled extension's method), and each call goes
# through the guard every host call goes through.
import collections
import gc
import thread
import unittest

# Installed by dev.sh for the suites: a missing package fails the suite.
import greenlet

from orvo.client.base.task_executor import TaskExecutor
from orvo.invalidations.zorn import NetworkDelegate
from orvo import test_hooks
from http_delegate_test import native_delegate
from support import run_in_child
from task_executor_test import Recording


def schedule(executor, callback):
  """Has `executor` keep a closure that calls `callback`; returns it."""
  TaskExecutor.ScheduleWork(executor, 0, test_hooks.SiteLocation(), callback)
  return executor.calls[-1][2]


def schedule_work(callback):
  schedule(Recording(), callback)()


def flush(callback):
  native_delegate()[0].FlushReceivedDataChunksAsync(callback)


def request_data(callback):
  native_delegate('hello')[0].OnRequestDataRequestedAsync(5, callback)


class Listening(NetworkDelegate):

  def ListenForNetworkStatusChange(self, callback):
    callback(True)


def listen(callback):
  NetworkDelegate.ListenForNetworkStatusChange(Listening(), callback)


def call_in_turn(callback):
  test_hooks.CallHostInTurn([callback])


# Each way the host hands the module a callable that native code calls back,
# with the arguments the callback receives: (name, arguments, door), where
# door(callback) has native code call it once.
DOORS = [
    ('TaskExecutor.ScheduleWork', (), schedule_work),
    ('HttpDelegate.FlushReceivedDataChunksAsync', (), flush),
    ('HttpDelegate.OnRequestDataRequestedAsync', (5L, u'hello'), request_data),
    ('NetworkDelegate.ListenForNetworkStatusChange', (True,), listen),
    ('test_hooks.CallHostInTurn', (), call_in_turn),
]


def method(owner, name):
  """owner's built-in method `name`, and a reading of what it left."""
  return getattr(owner, name), lambda: owner


def greenlet_switch():
  received = []
  return (greenlet.greenlet(lambda *args: received.append(args)).switch,
          lambda: received)


def gc_disable():
  gc.enable()

  def enabled():
    was = gc.isenabled()
    gc.enable()
    return was

  return gc.disable, enabled


def lock_release():
  lock = thread.allocate_lock()
  lock.acquire()
  return lock.release, lock.locked


# Built-in callables by the arguments they are called with: (name, make,
# outcome), where make() gives the callable and a reading of what it did,
# and outcome is that reading, or the error the call raises.
BUILTINS = {
    (): [
        ('list.reverse', lambda: method([1, 2], 'reverse'), [2, 1]),
        ('dict.clear', lambda: method({1: 2}, 'clear'), {}),
        ('deque.pop', lambda: method(collections.deque([1, 2]), 'pop'),
         collections.deque([1])),
        ('deque.append', lambda: method(collections.deque(), 'append'),
         TypeError('append() takes exactly one argument (0 given)')),
        ('lock.release', lock_release, False),
        ('gc.disable', gc_disable, False),
        ('len', lambda: (len, None),
         TypeError('len() takes exactly one argument (0 given)')),
        ('greenlet.switch', greenlet_switch, [()]),
    ],
    (True,): [
        ('list.append', lambda: method([], 'append'), [True]),
        ('dict.setdefault', lambda: method({}, 'setdefault'), {True: None}),
        ('deque.append', lambda: method(collections.deque(), 'append'),
         collections.deque([True])),
        ('gc.disable', gc_disable,
         TypeError('disable() takes no arguments (1 given)')),
        ('len', lambda: (len, None),
         TypeError("object of type 'bool' has no len()")),
        ('greenlet.switch', greenlet_switch, [(True,)]),
    ],
    (5L, u'hello'): [
        ('list.insert', lambda: method([0], 'insert'), [0, u'hello']),
        ('dict.setdefault', lambda: method({}, 'setdefault'), {5: u'hello'}),
        ('deque.append', lambda: method(collections.deque(), 'append'),
         TypeError('append() takes exactly one argument (2 given)')),
        ('len', lambda: (len, None),
         TypeError('len() takes exactly one argument (2 given)')),
        ('greenlet.switch', greenlet_switch, [(5L, u'hello')]),
    ],
}


def outcome(error):
  return type(error), str(error)


class BuiltinCallableTest(unittest.TestCase):

  maxDiff = None

  def test_every_door_calls_a_builtin_back(self):
    self.addCleanup(gc.enable)
    got, expected = [], []
    for door_name, arguments, door in DOORS:
      for name, make, result in BUILTINS[arguments]:
        callback, read = make()
        try:
          door(callback)
          got.append((door_name, name, read()))
        except Exception as e:  # pylint: disable=broad-except
          got.append((door_name, name, outcome(e)))
        if isinstance(result, Exception):
          result = outcome(result)
        expected.append((door_name, name, result))
    self.assertEqual(got, expected)

  def test_a_greenlet_waits_for_its_callback(self):
    # A host on greenlets hands the module the waiting greenlet's switch and
    # lets the hub run; the callback resumes it.
    hub = greenlet.getcurrent()
    steps, closures = [], []

    def wait():
      closures.append(schedule(Recording(), greenlet.getcurrent().switch))
      steps.append('waiting')
      hub.switch()
      steps.append('resumed')

    waiter = greenlet.greenlet(wait)
    waiter.switch()
    closures[0]()
    self.assertEqual(steps, ['waiting', 'resumed'])
    self.assertTrue(waiter.dead)


# The module's own functions: one made from a plain native function of the
# callback's type is called without Python; every other callable through
# Python, as it would be called there. Run in a child: the library's
# conversion reads another extension's capsule as its own.
OWN_FUNCTIONS = r'''
import types
from orvo import test_hooks
from task_executor_test import Recording

def closure():
  executor = Recording()
  test_hooks.Schedule(executor, 0)
  return executor.calls[0][2]

foreign_calls = []
cases = [
    ('own plain function', test_hooks.CountCall),
    ('own plain function bound to an object',
     types.MethodType(test_hooks.CountCall, object())),
    ('own function of another type', test_hooks.SiteLocation),
    ('own function made from a native callback', closure()),
    ('foreign capsule function', test_hooks.ForeignFunction(foreign_calls)),
]
for name, callable in cases:
  before = (test_hooks.CountedCalls(), len(foreign_calls))
  direct = None
  try:
    direct = test_hooks.CallsWithoutPython(callable)
    test_hooks.CallHostInTurn([callable])
    error = None
  except Exception as e:
    error = type(e).__name__
  after = (test_hooks.CountedCalls(), len(foreign_calls))
  print name, direct, error, tuple(a - b for a, b in zip(after, before))
'''


class OwnFunctionTest(unittest.TestCase):

  maxDiff = None

  def test_only_a_plain_function_of_the_type_skips_python(self):
    out, err, code = run_in_child(OWN_FUNCTIONS)
    self.assertEqual((code, out.splitlines()), (0, [
        'own plain function True None (1, 0)',
        # Called through Python, which refuses the object the function
        # does not take, rather than dropped.
        'own plain function bound to an object False TypeError (0, 0)',
        'own function of another type False None (0, 0)',
        'own function made from a native callback False None (0, 0)',
        'foreign capsule function False None (0, 1)',
    ]), err)


if __name__ == '__main__':
  unittest.main()
