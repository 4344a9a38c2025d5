# orvo.client.base.location: the LogLevel enum and Location records.
import gc
import pickle
import unittest

import orvo
from orvo.client.base import location as location_module
from orvo.client.base.location import Location, LogLevel
from orvo import test_hooks


class LogLevelTest(unittest.TestCase):

  def test_values(self):
    for number, name in enumerate(['kFine', 'kInfo', 'kError', 'kNone',
                                   'kUnassigned']):
      value = getattr(LogLevel, name)
      self.assertEqual(int(value), number)
      self.assertEqual(repr(value), 'LogLevel.' + name)
    self.assertFalse(hasattr(location_module, 'kFine'))
    self.assertEqual(LogLevel(9).name, '???')

  def test_strict_comparison(self):
    self.assertNotEqual(LogLevel.kInfo, 1)
    self.assertFalse(LogLevel.kInfo == 1)
    self.assertEqual(LogLevel.kInfo, LogLevel(1))
    self.assertNotEqual(LogLevel.kFine, 0)
    self.assertNotEqual(LogLevel.kFine, None)

  def test_refuses_what_is_no_32_bit_integer(self):
    for bad in (2 ** 31, 1.0, 'x', None):
      self.assertRaises(TypeError, LogLevel, bad)

  def test_pickles(self):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
      self.assertEqual(pickle.loads(pickle.dumps(LogLevel.kError, protocol)),
                       LogLevel.kError)


class LocationTest(unittest.TestCase):

  def test_no_constructor(self):
    with self.assertRaises(TypeError) as caught:
      Location()
    self.assertEqual(str(caught.exception),
                     'orvo.client.base.location.Location: No constructor '
                     'defined!')

  def test_to_string(self):
    text = test_hooks.SiteLocation().ToString()
    self.assertIsInstance(text, unicode)
    base, line, function = text.split(':')
    self.assertEqual((base, function), ('test_hooks.cc', 'SiteLocation'))
    self.assertGreater(int(line), 0)
    self.assertEqual(test_hooks.LocationWithoutBaseName().ToString(), u'')

  def test_copy_outlives_the_call(self):
    kept = test_hooks.SiteLocation()
    gc.collect()
    self.assertTrue(kept.ToString().startswith('test_hooks.cc:'))
    self.assertEqual(Location.ToString.__doc__,
                     'ToString(self: orvo.client.base.location.Location) -> '
                     'unicode\n\nReturns the code location as a string.\n')


if __name__ == '__main__':
  unittest.main()
