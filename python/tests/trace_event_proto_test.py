# orvo.client.proto.trace_event_proto: the opaque TraceEvent class.
import unittest

import orvo
from orvo.client.proto.trace_event_proto import TraceEvent


class TraceEventTest(unittest.TestCase):

  def test_python_cannot_create_one(self):
    with self.assertRaises(TypeError) as caught:
      TraceEvent()
    self.assertEqual(
        str(caught.exception),
        'orvo.client.proto.trace_event_proto.TraceEvent: No constructor '
        'defined!')

  def test_class(self):
    self.assertEqual(TraceEvent.__doc__, 'Trace event information.')
    self.assertEqual(TraceEvent.__module__, 'orvo.client.proto.trace_event_proto')


if __name__ == '__main__':
  unittest.main()
