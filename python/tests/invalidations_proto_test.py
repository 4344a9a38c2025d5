# orvo.client.proto.invalidations_proto: the channel enum and the two saved
# credential messages, which Python reaches as fields of a ZornAuthData.
import unittest

from orvo.client.proto.invalidations_proto import ZornCredentials
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.invalidations_proto import ZornToken
from orvo.invalidations.zorn import ZornAuthData

MODULE = 'orvo.client.proto.invalidations_proto'
# client_id "id", security_token "sec", version_info "v".
CREDENTIALS = '\x0a\x02id\x12\x03sec\x1a\x01v'
# value "tok\xc3\xa9", creation_time_ms 5.
TOKEN = '\x0a\x05tok\xc3\xa9\x10\x05'


class ZornImplementationTypeTest(unittest.TestCase):

  def test_two_named_values_compare_by_number(self):
    self.assertEqual(sorted(ZornImplementationType.__members__),
                     ['VEXIL_CONNECTION', 'VEXIL_STREAM'])
    self.assertEqual(int(ZornImplementationType.VEXIL_STREAM), 1)
    self.assertEqual(ZornImplementationType.VEXIL_CONNECTION, 2)
    self.assertEqual(ZornImplementationType(2),
                     ZornImplementationType.VEXIL_CONNECTION)
    with self.assertRaises(TypeError):
      ZornImplementationType.VEXIL_STREAM == None  # pylint: disable=g-equals-none

  def test_unnamed_numbers_are_valid_objects(self):
    unknown = ZornImplementationType(0)
    self.assertEqual(unknown.name, '???')
    self.assertEqual(repr(unknown), 'ZornImplementationType.???')
    self.assertNotIn('UNKNOWN_ZORN_IMPLEMENTATION_TYPE',
                     ZornImplementationType.__members__)

  def test_names_stay_on_the_enum(self):
    import orvo.client.proto.invalidations_proto as module
    self.assertFalse(hasattr(module, 'VEXIL_STREAM'))
    self.assertTrue(ZornImplementationType.__doc__.startswith(
        'Defines the enum for Zorn implementation types.'))


class MessagesTest(unittest.TestCase):

  def test_no_constructor(self):
    for cls in (ZornCredentials, ZornToken):
      with self.assertRaises(TypeError) as raised:
        cls()
      self.assertEqual(str(raised.exception),
                       '%s.%s: No constructor defined!' % (MODULE, cls.__name__))

  def test_parse_reports_success_and_writes_through_the_view(self):
    auth = ZornAuthData()
    self.assertIs(auth.credentials.ParseFromString(CREDENTIALS), True)
    self.assertIs(auth.token.ParseFromString(TOKEN), True)
    self.assertEqual(auth.credentials.SerializeAsString(), CREDENTIALS)
    self.assertEqual(auth.token.SerializeAsString(), TOKEN)
    self.assertEqual(auth.token.value(), u'tok\xe9')
    self.assertIsInstance(auth.token.value(), unicode)
    self.assertIsInstance(auth.token.SerializeAsString(), str)

  def test_a_corrupt_saved_credential_is_noticed(self):
    token = ZornAuthData().token
    for corrupt in ('\x0a\x05ab', '\xff', '\x10'):
      self.assertIs(token.ParseFromString(corrupt), False, repr(corrupt))

  def test_empty_bytes_empty_the_message(self):
    token = ZornAuthData().token
    token.ParseFromString(TOKEN)
    self.assertIs(token.ParseFromString(''), True)
    self.assertEqual(token.value(), u'')
    self.assertEqual(token.SerializeAsString(), '')

  def test_parse_takes_byte_strings_only(self):
    token = ZornAuthData().token
    for wrong in (u'abc', None, 5):
      with self.assertRaises(TypeError) as raised:
        token.ParseFromString(wrong)
      self.assertTrue(str(raised.exception).startswith(
          'ParseFromString(): incompatible function arguments.'))

  def test_token_value_that_is_not_utf8_raises_on_read(self):
    token = ZornAuthData().token
    self.assertTrue(token.ParseFromString('\x0a\x01\xff'))
    with self.assertRaises(UnicodeDecodeError):
      token.value()

  def test_signatures_and_doc_strings(self):
    self.assertEqual(
        ZornCredentials.ParseFromString.__doc__.splitlines()[0],
        'ParseFromString(self: %s.ZornCredentials, data: str) -> bool' %
        MODULE)
    self.assertEqual(
        ZornToken.SerializeAsString.__doc__.splitlines()[0],
        'SerializeAsString(self: %s.ZornToken) -> str' % MODULE)
    self.assertEqual(ZornToken.value.__doc__,
                     'value(self: %s.ZornToken) -> unicode\n\n'
                     'Returns the value of the token.\n' % MODULE)
    self.assertEqual(ZornToken.__doc__, 'Reusable Zorn Token.')


if __name__ == '__main__':
  unittest.main()
