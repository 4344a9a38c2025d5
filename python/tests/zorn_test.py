# orvo.invalidations.zorn: the saved registration record and the network
# delegate the host implements.
import gc
import unittest

from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.invalidations.zorn import NetworkDelegate
from orvo.invalidations.zorn import ZornAuthData
from support import assert_pure_virtual

TOKEN = '\x0a\x03tok\x10\x07'
CREDENTIALS = '\x0a\x02id\x12\x03sec\x1a\x01v'


def filled():
  auth = ZornAuthData()
  auth.credentials.ParseFromString(CREDENTIALS)
  auth.token.ParseFromString(TOKEN)
  return auth


class ZornAuthDataTest(unittest.TestCase):

  def test_equality_compares_the_five_values(self):
    self.assertTrue(ZornAuthData() == ZornAuthData())
    self.assertTrue(filled() == filled())
    self.assertFalse(filled() != filled())
    other = filled()
    other.token.ParseFromString('\x0a\x03tok\x10\x08')
    self.assertTrue(other != filled())
    # Present-but-empty equals absent.
    empty_value = ZornAuthData()
    empty_value.token.ParseFromString('\x0a\x00')
    self.assertTrue(empty_value == ZornAuthData())

  def test_comparing_with_another_type_falls_back_to_identity(self):
    auth = ZornAuthData()
    self.assertFalse(auth == None)  # pylint: disable=g-equals-none
    self.assertTrue(auth != None)  # pylint: disable=g-equals-none
    self.assertFalse(auth == 'x')

  def test_field_views_write_through_and_keep_the_record_alive(self):
    auth = ZornAuthData()
    token = auth.token
    del auth
    gc.collect()
    self.assertTrue(token.ParseFromString(TOKEN))
    self.assertEqual(token.value(), u'tok')
    record = ZornAuthData()
    view = record.token
    record.token = filled().token
    self.assertEqual(view.value(), u'tok')

  def test_assignment_copies_the_message(self):
    source, target = filled(), ZornAuthData()
    target.credentials = source.credentials
    source.credentials.ParseFromString('')
    self.assertEqual(target.credentials.SerializeAsString(), CREDENTIALS)

  def test_no_other_attributes(self):
    with self.assertRaises(AttributeError):
      ZornAuthData().extra = 1


class NetworkDelegateTest(unittest.TestCase):

  def test_the_bare_class_has_no_implementation(self):
    delegate = NetworkDelegate()
    for call, name in [
        (lambda: delegate.IsOnline(), 'IsOnline'),
        (lambda: delegate.RecordVentorHttpError(
            ZornImplementationType.VEXIL_STREAM, 500),
         'RecordVentorHttpError'),
        (lambda: delegate.ListenForNetworkStatusChange(None),
         'ListenForNetworkStatusChange'),
    ]:
      assert_pure_virtual(self, 'NetworkDelegate::' + name, call)

  def test_calls_reach_the_subclass(self):
    calls = []

    class Delegate(NetworkDelegate):

      def IsOnline(self):
        return 1

      def RecordVentorHttpError(self, zorn_implementation_type, http_code):
        calls.append((zorn_implementation_type, http_code))

      def ListenForNetworkStatusChange(self, callback):
        calls.append(callback)

    delegate = Delegate()
    self.assertIs(NetworkDelegate.IsOnline(delegate), True)
    NetworkDelegate.RecordVentorHttpError(
        delegate, ZornImplementationType.VEXIL_CONNECTION, 401)
    self.assertEqual(calls, [(ZornImplementationType.VEXIL_CONNECTION, 401)])
    with self.assertRaises(TypeError):
      NetworkDelegate.RecordVentorHttpError(delegate, 2, 401)

  def test_signatures(self):
    self.assertEqual(
        NetworkDelegate.RecordVentorHttpError.__doc__.splitlines()[0],
        'RecordVentorHttpError(self: orvo.invalidations.zorn.NetworkDelegate, '
        'zorn_implementation_type: '
        'orvo.client.proto.invalidations_proto.ZornImplementationType, '
        'http_code: int) -> None')
    self.assertEqual(
        NetworkDelegate.ListenForNetworkStatusChange.__doc__.splitlines()[0],
        'ListenForNetworkStatusChange(self: '
        'orvo.invalidations.zorn.NetworkDelegate, '
        'callback: Callable[[bool], None]) -> None')


if __name__ == '__main__':
  unittest.main()
