# orvo.client.common.metrics_delegate: failed assertions reaching Python.
import unittest

import orvo
from orvo.client.common.metrics_delegate import MetricsDelegate
from orvo import test_hooks


class Recording(MetricsDelegate):

  def __init__(self):
    MetricsDelegate.__init__(self)
    self.locations = []

  def RecordAssertion(self, location):
    self.locations.append(location)

  def RecordHttpError(self, *args):  # named like a hook that is not bound
    raise AssertionError('never called')


class MetricsDelegateTest(unittest.TestCase):

  def test_override_receives_the_failed_check_location(self):
    delegate = Recording()
    self.assertFalse(test_hooks.FailAssertion(delegate))
    self.assertEqual(len(delegate.locations), 1)
    base, _, function = delegate.locations[0].ToString().split(':')
    self.assertEqual((base, function), ('test_hooks.cc', 'FailAssertion'))

  def test_plain_delegate_and_subclass_without_override_carry_on(self):
    for delegate in (MetricsDelegate(), type('Bare', (MetricsDelegate,), {})()):
      self.assertFalse(test_hooks.FailAssertion(delegate))
    self.assertIsNone(MetricsDelegate().RecordAssertion(
        test_hooks.SiteLocation()))

  def test_override_calling_the_base_reaches_the_empty_hook(self):

    class CallsBase(MetricsDelegate):
      calls = 0

      def RecordAssertion(self, location):
        CallsBase.calls += 1
        MetricsDelegate.RecordAssertion(self, location)

    test_hooks.FailAssertion(CallsBase())
    self.assertEqual(CallsBase.calls, 1)

  def test_override_error_reaches_the_python_caller(self):

    class Raising(MetricsDelegate):

      def RecordAssertion(self, location):
        raise KeyError('assert')

    with self.assertRaises(KeyError):
      test_hooks.FailAssertion(Raising())

  def test_argument_must_be_a_location(self):
    for bad in (None, 'x'):
      with self.assertRaises(TypeError) as caught:
        MetricsDelegate().RecordAssertion(bad)
      self.assertTrue(str(caught.exception).startswith(
          'RecordAssertion(): incompatible function arguments.'))


if __name__ == '__main__':
  unittest.main()
