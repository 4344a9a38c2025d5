# orvo.client.base.instrumentation: providers receiving log lines, trace and
# field events; Initialize and Cleanup.
import gc
import unittest

import orvo
from orvo.client.base.instrumentation import Instrumentation
from orvo.client.base.instrumentation import InstrumentationProvider
from orvo.client.base.location import LogLevel
from orvo.client.proto.field_event_proto import FieldEvent
from orvo.client.proto.trace_event_proto import TraceEvent
from orvo import test_hooks
from support import LogOnly
from support import StandardError
from support import assert_pure_virtual


class Capture(InstrumentationProvider):

  def __init__(self):
    InstrumentationProvider.__init__(self)
    self.lines = []
    self.events = []

  def Log(self, log_level, line):
    self.lines.append((log_level, line))

  def RecordTraceEvent(self, event):
    self.events.append(('trace', event))

  def BeginFieldEvent(self, event, id):
    self.events.append(('begin', event, id))

  def EndFieldEvent(self, event, cancelled, id):
    self.events.append(('end', event, cancelled, id))


def messages(provider):
  """The messages of the lines `provider` received, without their prefix."""
  return [line.split(' ', 2)[2] for _, line in provider.lines]


class InstrumentationTest(unittest.TestCase):

  def tearDown(self):
    Instrumentation.Initialize(None)

  def test_lines_reach_the_provider_with_level_and_prefix(self):
    provider = Capture()
    Instrumentation.Initialize(provider)
    test_hooks.LogLine(LogLevel.kInfo, u'caf\xe9')
    self.assertEqual(len(provider.lines), 1)
    level, line = provider.lines[0]
    self.assertEqual(level, LogLevel.kInfo)
    self.assertIsInstance(line, unicode)
    self.assertTrue(line.startswith('['))
    self.assertIn(' test_hooks.cc:', line)
    self.assertTrue(line.endswith(u':LogLine caf\xe9'), line)

  def test_lines_from_a_native_worker_thread(self):
    provider = Capture()
    Instrumentation.Initialize(provider)
    test_hooks.LogFromWorkerThread(LogLevel.kError, 'from the worker')
    self.assertEqual(messages(provider), ['from the worker'])

  def test_error_of_a_provider_on_a_worker_thread_is_unraisable(self):

    class Raising(InstrumentationProvider):

      def Log(self, log_level, line):
        raise ValueError('provider failed')

    provider = Raising()
    Instrumentation.Initialize(provider)
    with StandardError() as err:
      test_hooks.LogFromWorkerThread(LogLevel.kError, 'x')
    self.assertIn('ValueError', err.text)
    self.assertIn('InstrumentationProvider::Log', err.text)
    with self.assertRaises(ValueError):
      test_hooks.LogLine(LogLevel.kError, 'same thread')

  def test_line_that_is_not_utf8_goes_to_standard_error(self):
    provider = Capture()
    Instrumentation.Initialize(provider)
    with StandardError() as err:
      test_hooks.LogLine(LogLevel.kError, 'bad \xff byte')
    self.assertEqual(provider.lines, [])
    self.assertTrue(err.text.endswith(':LogLine bad \xff byte\n'), err.text)

  def test_released_provider_sends_lines_to_standard_error(self):
    provider = Capture()
    Instrumentation.Initialize(provider)
    del provider
    gc.collect()
    with StandardError() as err:
      test_hooks.LogLine(LogLevel.kError, 'orphan line')
    self.assertTrue(err.text.endswith(':LogLine orphan line\n'), err.text)

  def test_second_initialize_replaces_the_provider(self):
    first, second = Capture(), Capture()
    Instrumentation.Initialize(first)
    Instrumentation.Initialize(second)
    test_hooks.LogLine(LogLevel.kError, 'to second')
    self.assertEqual(first.lines, [])
    self.assertEqual(messages(second), ['to second'])

  def test_cleanup_then_initialize(self):
    provider = Capture()
    Instrumentation.Cleanup()
    with StandardError() as err:
      test_hooks.LogLine(LogLevel.kError, 'after cleanup')
    self.assertIn('WARNING: Orvo logger is being used after Cleanup!\n',
                  err.text)
    self.assertNotIn('after cleanup', err.text)
    Instrumentation.Initialize(provider)
    test_hooks.LogLine(LogLevel.kError, 'back')
    self.assertEqual(messages(provider), ['back'])

  def test_log_called_from_python_passes_its_text_on(self):
    provider = LogOnly()
    InstrumentationProvider.Log(provider, LogLevel.kInfo, u'caf\xe9')
    InstrumentationProvider.Log(provider, LogLevel.kInfo, None)
    self.assertEqual(provider.lines, [u'caf\xe9', None])

  def test_events(self):
    provider = Capture()
    test_hooks.SendTraceEvent(provider, 42)
    InstrumentationProvider.BeginFieldEvent(provider, FieldEvent(3), 2 ** 64 - 1)
    InstrumentationProvider.EndFieldEvent(provider, FieldEvent(3), True, 7)
    kind, event = provider.events[0]
    self.assertIsInstance(event, TraceEvent)
    gc.collect()
    self.assertEqual(test_hooks.TraceEventId(event), 42)
    self.assertEqual(provider.events[1], ('begin', 3, 2 ** 64 - 1))
    self.assertIsInstance(provider.events[1][2], long)
    self.assertIsInstance(provider.events[1][1], FieldEvent)
    self.assertEqual(provider.events[2], ('end', 3, True, 7))
    InstrumentationProvider.RecordTraceEvent(provider, event)
    self.assertEqual(test_hooks.TraceEventId(provider.events[3][1]), 42)

  def test_missing_overrides_are_pure_virtual_errors(self):
    provider = LogOnly()
    calls = [('RecordTraceEvent', lambda: test_hooks.SendTraceEvent(provider, 1)),
             ('BeginFieldEvent',
              lambda: provider.BeginFieldEvent(FieldEvent(0), 1)),
             ('EndFieldEvent',
              lambda: provider.EndFieldEvent(FieldEvent(0), False, 1))]
    for name, call in calls:
      assert_pure_virtual(self, 'InstrumentationProvider::' + name, call)
    with self.assertRaises(RuntimeError) as caught:
      InstrumentationProvider().Log(LogLevel.kInfo, 'x')
    self.assertIn('"InstrumentationProvider::Log"', str(caught.exception))

  def test_initialize_refuses_other_objects(self):
    provider = Capture()
    Instrumentation.Initialize(provider)
    with self.assertRaises(TypeError):
      Instrumentation.Initialize(object())
    test_hooks.LogLine(LogLevel.kError, 'still here')
    self.assertEqual(messages(provider), ['still here'])

  def test_docs(self):
    self.assertEqual(
        InstrumentationProvider.Log.__doc__,
        'Log(self: orvo.client.base.instrumentation.InstrumentationProvider, '
        'log_level: orvo.client.base.location.LogLevel, line: unicode) -> '
        'None\n\nLow level log recording.\n')
    self.assertEqual(
        Instrumentation.Cleanup.__doc__,
        'Cleanup() -> None\n\nDeletes the global instrumentation instance.\n')


if __name__ == '__main__':
  unittest.main()
