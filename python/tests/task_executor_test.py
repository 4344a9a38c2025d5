# orvo.client.base.task_executor: Python executors receiving the module's
# scheduled work.
import gc
import unittest

import orvo
from orvo.client.base.location import Location
from orvo.client.base.task_executor import TaskExecutor
from orvo import test_hooks
from support import assert_pure_virtual


class Recording(TaskExecutor):

  def __init__(self):
    TaskExecutor.__init__(self)
    self.calls = []

  def ScheduleWork(self, delay_ms, location, schedule_work_closure):
    self.calls.append((delay_ms, location, schedule_work_closure))


class TaskExecutorTest(unittest.TestCase):

  def test_override_receives_delay_location_and_closure(self):
    executor = Recording()
    for delay in (0, 1500, 2 ** 62):
      test_hooks.Schedule(executor, delay)
    delays = [call[0] for call in executor.calls]
    self.assertEqual(delays, [0, 1500, 2 ** 62])
    for delay in delays:
      self.assertIsInstance(delay, long)
    location = executor.calls[0][1]
    self.assertIsInstance(location, Location)
    base, _, function = location.ToString().split(':')
    self.assertEqual((base, function), ('test_hooks.cc', 'Schedule'))
    self.assertTrue(callable(executor.calls[0][2]))
    self.assertEqual(executor.calls[0][2].__doc__, '() -> None\n')

  def test_closure_runs_the_task_at_each_call_and_dies_uncalled(self):
    executor = Recording()
    probe = test_hooks.Schedule(executor, 0)
    closure = executor.calls[0][2]
    self.assertEqual(probe.runs, 0)
    self.assertIsNone(closure())
    closure()
    self.assertEqual(probe.runs, 2)
    dropped = test_hooks.Schedule(executor, 0)
    self.assertTrue(dropped.alive)
    del executor.calls[:]
    del closure
    gc.collect()
    self.assertEqual(dropped.runs, 0)
    self.assertFalse(dropped.alive)
    self.assertFalse(probe.alive)

  def test_closure_outlives_the_executor(self):
    executor = Recording()
    probe = test_hooks.Schedule(executor, 0)
    closure = executor.calls[0][2]
    del executor
    gc.collect()
    closure()
    self.assertEqual(probe.runs, 1)

  def test_task_that_raises_leaves_the_executor_idle(self):
    executor = Recording()
    seen = []

    def task():
      seen.append(test_hooks.InTask(executor))
      raise KeyError('task failed')

    test_hooks.ScheduleCall(executor, task)
    with self.assertRaises(KeyError):
      executor.calls[0][2]()
    self.assertEqual(seen, [True])
    self.assertFalse(test_hooks.InTask(executor))

  def test_missing_override_is_a_pure_virtual_error(self):
    for executor in (TaskExecutor(), type('Bare', (TaskExecutor,), {})()):
      assert_pure_virtual(self, 'TaskExecutor::ScheduleWork',
                          lambda: test_hooks.Schedule(executor, 0))

  def test_override_error_reaches_the_python_caller(self):

    class Raising(TaskExecutor):

      def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        raise IOError('no scheduling')

    with self.assertRaises(IOError):
      test_hooks.Schedule(Raising(), 0)

  def test_schedule_work_through_the_class(self):
    executor = Recording()
    test_hooks.Schedule(executor, 0)
    location = executor.calls[0][1]
    TaskExecutor.ScheduleWork(executor, 5, location, None)
    self.assertEqual(executor.calls[1][0], 5)
    self.assertIsNone(executor.calls[1][2])
    ran = []
    TaskExecutor.ScheduleWork(executor, 0, location, lambda: ran.append(1))
    executor.calls[2][2]()
    self.assertEqual(ran, [1])
    for args in [(-1, location, None), (1.5, location, None), (5, None, None),
                 (5, location, 5)]:
      with self.assertRaises(TypeError) as caught:
        TaskExecutor.ScheduleWork(executor, *args)
      self.assertTrue(str(caught.exception).startswith(
          'ScheduleWork(): incompatible function arguments.'))
    self.assertEqual(len(executor.calls), 3)

  def test_doc(self):
    self.assertEqual(
        TaskExecutor.ScheduleWork.__doc__,
        'ScheduleWork(self: orvo.client.base.task_executor.TaskExecutor, '
        'delay_ms: int, location: orvo.client.base.location.Location, '
        'schedule_work_closure: Callable[[], None]) -> None\n\n'
        'Schedules the provided closure to be run reasonably soon.\n')


if __name__ == '__main__':
  unittest.main()
