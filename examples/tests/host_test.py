"""The reference host's own parts that need no service: the chunked-body
decoder and the dispatcher."""

import threading
import time
import unittest

from orvo_host import ChunkedDecoder
from orvo_host import Dispatcher

BODY = ('4\r\nWiki\r\n5;name=value\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n'
        '0\r\nTrailer: x\r\n\r\n')
TEXT = 'Wikipedia in\r\n\r\nchunks.'


class ChunkedDecoderTest(unittest.TestCase):

  def test_every_split_and_one_byte_at_a_time(self):
    for split in range(len(BODY) + 1):
      decoder = ChunkedDecoder()
      out = decoder.feed(BODY[:split]) + decoder.feed(BODY[split:])
      self.assertEqual(out, TEXT, split)
      self.assertTrue(decoder.done)
    decoder = ChunkedDecoder()
    self.assertEqual(''.join(decoder.feed(c) for c in BODY), TEXT)
    self.assertTrue(decoder.done)

  def test_data_is_handed_out_before_its_chunk_is_complete(self):
    decoder = ChunkedDecoder()
    self.assertEqual(decoder.feed('a\r\n01234'), '01234')
    self.assertFalse(decoder.done)
    self.assertEqual(decoder.feed('56789\r\n'), '56789')
    self.assertFalse(decoder.done)

  def test_malformed_framing_raises(self):
    for bad in ('zz\r\n', '-1\r\n', '2\r\nabX\r\n', '9' * 5000):
      decoder = ChunkedDecoder()
      with self.assertRaises(ValueError):
        decoder.feed(bad)


class DispatcherTest(unittest.TestCase):

  def setUp(self):
    self.dispatcher = Dispatcher()

  def tearDown(self):
    self.dispatcher.stop()

  def test_tasks_run_in_due_order_on_one_thread(self):
    ran = []
    done = threading.Event()
    for delay, name in [(0.15, 'late'), (0.0, 'now'), (0.05, 'soon')]:
      self.dispatcher.post(
          lambda name=name: ran.append((name, threading.current_thread())),
          delay)
    self.dispatcher.post(done.set, 0.2)
    self.assertTrue(done.wait(5))
    self.assertEqual([n for n, _ in ran], ['now', 'soon', 'late'])
    self.assertEqual(len(set(t for _, t in ran)), 1)
    self.assertIsNot(ran[0][1], threading.current_thread())

  def test_call_returns_results_and_raises_errors(self):
    self.assertEqual(self.dispatcher.call(lambda: 42), 42)
    self.assertTrue(self.dispatcher.call(self.dispatcher.on_dispatcher))
    with self.assertRaises(KeyError):
      self.dispatcher.call(lambda: {}['missing'])

  def test_a_failing_task_does_not_stop_the_thread(self):
    self.dispatcher.post(lambda: 1 / 0)
    self.assertEqual(self.dispatcher.call(lambda: 'alive'), 'alive')

  def test_stop_drops_what_is_not_yet_due(self):
    ran = []
    self.dispatcher.post(lambda: ran.append(1), 0.2)
    self.dispatcher.stop()
    time.sleep(0.3)
    self.assertEqual(ran, [])


if __name__ == '__main__':
  unittest.main()
