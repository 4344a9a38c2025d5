# orvo.client.base.buffer: Buffer construction.
import unittest

import orvo
from orvo.client.base.buffer import Buffer
from orvo.client.base.chunked_buffer import ChunkedBuffer
from support import native_request


def received_chunks(*buffers):
  """What a native delegate receives of `buffers`, one chunk each."""
  client, probe = native_request()
  for b in buffers:
    client.delegate.OnResponseDataChunkReceived(ChunkedBuffer(b))
  return probe


class BufferTest(unittest.TestCase):

  def test_sized_form_copies_exactly_size_bytes(self):
    cases = [(('abc', 3), 'abc'), (('abc', 2), 'ab'), (('abc', 0), ''),
             ((None, 0), ''), ((u'\xe9', 2), '\xc3\xa9'),
             (('a\x00b', 3), 'a\x00b')]
    for args, expected in cases:
      probe = received_chunks(Buffer(*args))
      self.assertEqual(probe.data, expected, args)
      self.assertEqual(probe.chunk_sizes, [len(expected)], args)

  def test_keywords(self):
    self.assertEqual(received_chunks(Buffer(buf='xy', size=2)).data, 'xy')
    self.assertEqual(received_chunks(Buffer(buffer='xyz')).data, 'xyz')

  def test_sizes_the_input_cannot_cover_raise_value_error(self):
    for args in [('abc', 4), ('abc', -1), (None, 1), ('', 1), (None, -1)]:
      with self.assertRaises(ValueError):
        Buffer(*args)

  def test_python_only_form_takes_all_bytes(self):
    self.assertEqual(received_chunks(Buffer(u'\xe9')).chunk_sizes, [2])
    self.assertEqual(received_chunks(Buffer('\xe9')).chunk_sizes, [1])
    self.assertEqual(received_chunks(Buffer('')).chunk_sizes, [0])

  def test_mismatched_arguments(self):
    for args in [(5,), (None,), ('abc', 'x'), ('abc', 1.0), (3, 1), ()]:
      with self.assertRaises(TypeError) as caught:
        Buffer(*args)
      self.assertTrue(str(caught.exception).startswith(
          '__init__(): incompatible constructor arguments.'))
    self.assertEqual(
        Buffer.__init__.__doc__,
        '__init__(*args, **kwargs)\nOverloaded function.\n\n'
        '1. __init__(self: orvo.client.base.buffer.Buffer, buf: unicode, '
        'size: int) -> None\n\nConstructor.\n\n'
        '2. __init__(self: orvo.client.base.buffer.Buffer, buffer: unicode) '
        '-> None\n\nPython-only overloaded constructor (doesn\'t need buffer '
        'size).\n')

  def test_no_methods_or_attributes(self):
    b = Buffer('abc')
    with self.assertRaises(AttributeError):
      b.extra = 1
    self.assertEqual(Buffer.__doc__, 'Wraps a move-only dynamic array of bytes.')


if __name__ == '__main__':
  unittest.main()
