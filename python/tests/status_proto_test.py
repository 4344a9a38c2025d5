# orvo.client.proto.status_proto: the Status enum.
import pickle
import unittest

import orvo
from orvo.client.proto import status_proto
from orvo.client.proto.status_proto import Status

NAMED = [('SUCCESS', 1), ('UNAVAILABLE_WHILE_OFFLINE', 2), ('GENERIC_ERROR', 3),
         ('AUTH_ERROR', 4), ('CANCELLED', 8), ('TEMPORARILY_UNAVAILABLE', 10),
         ('INVALID_ARGUMENT', 14)]


class StatusTest(unittest.TestCase):

  def test_named_values_in_registration_order(self):
    for name, number in NAMED:
      value = getattr(Status, name)
      self.assertEqual(int(value), number)
      self.assertIsInstance(int(value), int)
      self.assertEqual(long(value), number)
      self.assertEqual(value.name, name)
      self.assertEqual(repr(value), 'Status.' + name)
    self.assertEqual(sorted(Status.__members__.items(), key=lambda kv: int(kv[1])),
                     [(n, getattr(Status, n)) for n, _ in NAMED])
    self.assertEqual(
        Status.__doc__,
        'Defines the enum for response status.\n\nMembers:' +
        ''.join('\n\n  ' + n for n in Status.__members__))

  def test_names_stay_on_the_class(self):
    self.assertFalse(hasattr(status_proto, 'SUCCESS'))
    self.assertTrue(hasattr(Status, 'SUCCESS'))

  def test_unnamed_numbers(self):
    for number in (5, 7, 221, -1, 2 ** 31 - 1):
      value = Status(number)
      self.assertEqual(int(value), number)
      self.assertEqual(value.name, '???')
      self.assertEqual(repr(value), 'Status.???')

  def test_compares_by_number_also_with_plain_integers(self):
    self.assertEqual(Status.AUTH_ERROR, 4)
    self.assertEqual(Status(1), Status.SUCCESS)
    self.assertEqual(Status.CANCELLED, 8L)
    self.assertNotEqual(Status.CANCELLED, 9)
    self.assertFalse(Status.CANCELLED != 8)
    self.assertEqual(hash(Status.INVALID_ARGUMENT), hash(14))
    self.assertEqual({Status.SUCCESS: 'x'}[1], 'x')

  def test_comparing_with_none_raises_the_conversion_error(self):
    with self.assertRaises(TypeError):
      Status.SUCCESS == None  # pylint: disable=g-equals-none
    with self.assertRaises(TypeError):
      Status.SUCCESS != None  # pylint: disable=g-equals-none

  def test_setstate_and_pickling_by_number(self):
    value = Status(Status.TEMPORARILY_UNAVAILABLE)
    self.assertEqual(int(Status.TEMPORARILY_UNAVAILABLE), 10)
    value.__setstate__(3)
    self.assertEqual(int(value), 3)
    self.assertEqual(value.name, 'GENERIC_ERROR')
    self.assertEqual(value.__getstate__(), 3)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
      copy = pickle.loads(pickle.dumps(Status.AUTH_ERROR, protocol))
      self.assertEqual(copy, Status.AUTH_ERROR)

  def test_constructor_refuses_what_is_no_32_bit_integer(self):
    for bad in (1.5, 'x', None, 2 ** 31, -2 ** 31 - 1):
      with self.assertRaises(TypeError) as caught:
        Status(bad)
      self.assertTrue(str(caught.exception).startswith(
          '__init__(): incompatible constructor arguments. The following '
          'argument types are supported:\n'
          '    1. orvo.client.proto.status_proto.Status(arg0: int)\n'),
                      str(caught.exception))

  def test_signatures(self):
    self.assertEqual(
        Status.__int__.__doc__,
        '__int__(self: orvo.client.proto.status_proto.Status) -> int\n')


if __name__ == '__main__':
  unittest.main()
