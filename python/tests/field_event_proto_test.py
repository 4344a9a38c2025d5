# orvo.client.proto.field_event_proto: the FieldEvent enum, without names.
import unittest

import orvo
from orvo.client.proto.field_event_proto import FieldEvent


class FieldEventTest(unittest.TestCase):

  def test_every_value_is_a_bare_number(self):
    for number in (0, 2, 52, 99):
      value = FieldEvent(number)
      self.assertEqual(int(value), number)
      self.assertEqual(value, number)
      self.assertEqual(value, FieldEvent(number))
      self.assertEqual(value.name, '???')
      self.assertEqual(repr(value), 'FieldEvent.???')

  def test_member_table_is_empty_and_doc_lists_no_member(self):
    self.assertEqual(FieldEvent.__members__, {})
    self.assertTrue(FieldEvent.__doc__.endswith('\n\nMembers:'))
    self.assertIn('timing events', FieldEvent.__doc__)

  def test_no_ordering_or_bit_operations(self):
    with self.assertRaises(TypeError):
      FieldEvent(2) | FieldEvent(3)
    self.assertFalse(hasattr(FieldEvent, '__lt__') and
                     'FieldEvent' in str(FieldEvent.__dict__.get('__lt__')))

  def test_comparison_with_none_raises(self):
    with self.assertRaises(TypeError):
      FieldEvent(0) == None  # pylint: disable=g-equals-none


if __name__ == '__main__':
  unittest.main()
