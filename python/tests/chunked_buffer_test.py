# orvo.client.base.chunked_buffer: ChunkedBuffer construction and moves.
import unittest

import orvo
from orvo.client.base.buffer import Buffer
from orvo.client.base.chunked_buffer import ChunkedBuffer
from support import native_request


def deliver(*chunked):
  client, probe = native_request()
  for c in chunked:
    client.delegate.OnResponseDataChunkReceived(c)
  return probe


class ChunkedBufferTest(unittest.TestCase):

  def test_buffer_form_moves_the_buffer_out(self):
    buffer = Buffer('abc')
    first = ChunkedBuffer(buffer)
    second = ChunkedBuffer(buffer)  # now empty, still a Buffer
    self.assertIsInstance(buffer, Buffer)
    probe = deliver(first, second)
    self.assertEqual(probe.chunk_sizes, [3, 0])
    self.assertEqual(probe.data, 'abc')

  def test_text_form(self):
    probe = deliver(ChunkedBuffer(u'\xe9'), ChunkedBuffer(''),
                    ChunkedBuffer('x' * 100000))
    self.assertEqual(probe.chunk_sizes, [2, 0, 100000])

  def test_delivered_chunked_buffer_is_left_empty(self):
    chunked = ChunkedBuffer('abc')
    probe = deliver(chunked, chunked)
    self.assertEqual(probe.chunk_sizes, [3])

  def test_none_matches_neither_form(self):
    with self.assertRaises(TypeError) as caught:
      ChunkedBuffer(None)
    self.assertEqual(
        str(caught.exception),
        '__init__(): incompatible constructor arguments. The following '
        'argument types are supported:\n'
        '    1. orvo.client.base.chunked_buffer.ChunkedBuffer(buffer: '
        'orvo.client.base.buffer.Buffer)\n'
        '    2. orvo.client.base.chunked_buffer.ChunkedBuffer(buffer: '
        'unicode)\n\nInvoked with: None')


if __name__ == '__main__':
  unittest.main()
