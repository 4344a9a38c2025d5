# orvo.client.common.http_delegate: the host's side of a native delegate, and
# Python subclasses receiving the native calls.
import unittest

import orvo
from orvo.client.base.chunked_buffer import ChunkedBuffer
from orvo.client.common.http_client import HttpMethod
from orvo.client.common.http_delegate import HttpDelegate
from orvo.client.proto.status_proto import Status
from orvo import test_hooks
from support import native_request
from support import StandardError
from support import assert_pure_virtual


def native_delegate(body=''):
  client, probe = native_request(HttpMethod.POST, body=body)
  return client.delegate, probe


class NativeDelegateTest(unittest.TestCase):

  def test_request_data(self):
    cases = [('{"x": 1}', 8, (8L, u'{"x": 1}')),
             ('', 0, (0L, u'')),
             ('abc', 10, (3L, u'abc')),
             ('abc', 2, (0L, u'')),
             (u'\xe9'.encode('utf-8'), 2, (2L, u'\xe9'))]
    for body, size, expected in cases:
      delegate, _ = native_delegate(body)
      result = delegate.OnRequestDataRequested(size)
      self.assertEqual(result, expected)
      self.assertIsInstance(result[0], long)
      self.assertIsInstance(result[1], unicode)

  def test_binary_body_arrives_as_bytes(self):
    body = '\x08\x96\x01\xff\x00\x80'
    delegate, _ = native_delegate(body)
    self.assertEqual(delegate.OnRequestDataRequested(len(body)), (6, body))
    got = []
    delegate.OnRequestDataRequestedAsync(len(body), lambda *a: got.append(a))
    self.assertEqual(got, [(6, body)])
    self.assertIsInstance(got[0][1], str)

  def test_async_request_data_calls_back_before_returning(self):
    delegate, _ = native_delegate('hello')
    got = []
    self.assertIsNone(delegate.OnRequestDataRequestedAsync(
        5, lambda n, data: got.append((n, data))))
    self.assertEqual(got, [(5, u'hello')])
    self.assertIsInstance(got[0][0], long)

  def test_none_callback_fails_when_called(self):
    delegate, _ = native_delegate('x')
    with self.assertRaises(RuntimeError):
      delegate.OnRequestDataRequestedAsync(1, None)
    with self.assertRaises(RuntimeError):
      delegate.FlushReceivedDataChunksAsync(None)

  def test_callback_error_reaches_the_caller(self):
    delegate, _ = native_delegate('x')

    def fail(*unused):
      raise ValueError('callback')

    with self.assertRaises(ValueError):
      delegate.OnRequestDataRequestedAsync(1, fail)
    with self.assertRaises(ValueError):
      delegate.FlushReceivedDataChunksAsync(fail)

  def test_callback_called_on_a_host_thread(self):
    delegate, probe = native_delegate()
    probe.defer_flush = True
    flushed = []
    delegate.FlushReceivedDataChunksAsync(lambda: flushed.append(1))
    test_hooks.RunFlushOnWorkerThread(probe)
    self.assertEqual(flushed, [1])

  def test_callback_error_on_a_host_thread_is_unraisable(self):
    delegate, probe = native_delegate()
    probe.defer_flush = True

    def fail():
      raise ValueError('flush failed')

    delegate.FlushReceivedDataChunksAsync(fail)
    with StandardError() as err:
      test_hooks.RunFlushOnWorkerThread(probe)
    self.assertIn('ValueError', err.text)
    self.assertIn('FlushReceivedDataChunksAsync callback', err.text)

  def test_response_calls_reach_the_native_delegate(self):
    delegate, probe = native_delegate()
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseHeaderReceived(u'k\xe9', 'v')
    delegate.OnResponseDataChunkReceived('abc')
    delegate.OnResponseDataChunkReceived(ChunkedBuffer('de'))
    delegate.OnResponseDataChunkReceived(u'')
    flushed = []
    delegate.FlushReceivedDataChunksAsync(lambda: flushed.append(1))
    delegate.OnResponseComplete(Status.CANCELLED)
    self.assertEqual(list(probe.events),
                     ['code 200', u'header k\xe9=v', 'flush', 'complete 8'])
    self.assertEqual(list(probe.chunk_sizes), [3, 2, 0])
    self.assertEqual(flushed, [1])

  def test_mismatched_arguments_reach_no_native_code(self):
    delegate, probe = native_delegate()
    calls = [lambda: delegate.OnResponseComplete(None),
             lambda: delegate.OnResponseComplete(8),
             lambda: delegate.OnRequestDataRequested(-1),
             lambda: delegate.OnResponseCodeReceived(2 ** 31),
             lambda: delegate.OnResponseDataChunkReceived(None),
             lambda: delegate.FlushReceivedDataChunksAsync(5)]
    for call in calls:
      self.assertRaises(TypeError, call)
    self.assertEqual(list(probe.events), [])

  def test_no_match_text_names_the_method(self):
    delegate, _ = native_delegate()
    with self.assertRaises(TypeError) as caught:
      delegate.FlushReceivedDataChunksAsync(5)
    self.assertEqual(
        str(caught.exception),
        'FlushReceivedDataChunksAsync(): incompatible function arguments. The '
        'following argument types are supported:\n'
        '    1. (self: orvo.client.common.http_delegate.HttpDelegate, '
        'callback: Callable[[], None]) -> None\n\n'
        'Invoked with: %r, 5' % delegate)

  def test_python_only_forms_signatures(self):
    prefix = '(self: orvo.client.common.http_delegate.HttpDelegate, size: int'
    self.assertTrue(HttpDelegate.OnRequestDataRequested.__doc__.startswith(
        'OnRequestDataRequested%s) -> Tuple[int, unicode]\n\n' % prefix))
    self.assertTrue(HttpDelegate.OnRequestDataRequestedAsync.__doc__.startswith(
        'OnRequestDataRequestedAsync%s, callback: Callable[[int, unicode], '
        'None]) -> None\n\n' % prefix))

  def test_online_and_cancel(self):
    delegate, probe = native_delegate()
    self.assertIs(delegate.IsOnline(), True)
    probe.online = False
    self.assertIs(delegate.IsOnline(), False)
    sharing = HttpDelegate(delegate)
    fresh = HttpDelegate()
    self.assertFalse(sharing.ShouldCancelRequest())
    probe.Cancel()
    self.assertTrue(delegate.ShouldCancelRequest())
    self.assertTrue(sharing.ShouldCancelRequest())
    self.assertFalse(fresh.ShouldCancelRequest())
    with self.assertRaises(TypeError):
      HttpDelegate(None)


class Recorder(HttpDelegate):

  def __init__(self):
    HttpDelegate.__init__(self)
    self.calls = []

  def OnRequestDataRequested(self, buffer, size):
    self.calls.append(('data', buffer, size))
    return self.result

  def OnRequestDataRequestedAsync(self, buffer, size, callback):
    self.calls.append(('async', buffer, size))
    callback(3)

  def OnResponseCodeReceived(self, http_code):
    self.calls.append(('code', http_code))

  def OnResponseHeaderReceived(self, key, value):
    self.calls.append(('header', key, value))

  def OnResponseDataChunkReceived(self, chunk):
    self.calls.append(('chunk', type(chunk)))

  def FlushReceivedDataChunksAsync(self, callback):
    self.calls.append(('flush',))
    callback()

  def OnResponseComplete(self, transport_status):
    self.calls.append(('complete', transport_status))

  def IsOnline(self):
    return self.online


class PythonDelegateTest(unittest.TestCase):

  def test_base_methods_reach_the_overrides(self):
    d = Recorder()
    d.result = 0
    HttpDelegate.OnResponseCodeReceived(d, 404)
    HttpDelegate.OnResponseHeaderReceived(d, 'a', u'b')
    HttpDelegate.OnResponseDataChunkReceived(d, 'xyz')
    HttpDelegate.OnResponseComplete(d, Status.CANCELLED)
    HttpDelegate.OnResponseComplete(d, Status(77))
    self.assertEqual(d.calls, [('code', 404), ('header', u'a', u'b'),
                               ('chunk', ChunkedBuffer),
                               ('complete', Status.CANCELLED),
                               ('complete', 77)])
    self.assertIsInstance(d.calls[1][1], unicode)
    self.assertEqual(repr(d.calls[4][1]), 'Status.???')

  def test_request_data_forwarding(self):
    d = Recorder()
    d.result = 2
    self.assertEqual(HttpDelegate.OnRequestDataRequested(d, 4),
                     (2, u'\x00\x00'))
    self.assertEqual(d.calls, [('data', u'', 4)])
    got = []
    HttpDelegate.OnRequestDataRequestedAsync(d, 5, lambda *a: got.append(a))
    self.assertEqual(got, [(3, u'\x00\x00\x00')])
    for bad in ('x', None, -1, [1]):
      d.result = bad
      self.assertRaises(RuntimeError, HttpDelegate.OnRequestDataRequested, d,
                        1)

  def test_override_sees_the_buffer_only_up_to_its_size(self):
    d = Recorder()
    d.result = 4
    self.assertEqual(test_hooks.RequestDataFrom(d, 'abcd'), 4)
    self.assertEqual(test_hooks.RequestDataFrom(d, 'ab\x00d'), 4)
    self.assertEqual(d.calls, [('data', u'abcd', 4), ('data', u'ab', 4)])

  def test_flush_forwarding_hands_a_callable(self):
    d = Recorder()
    flushed = []
    HttpDelegate.FlushReceivedDataChunksAsync(d, lambda: flushed.append(1))
    self.assertEqual(flushed, [1])

  def test_bool_conversion_of_is_online(self):
    d = Recorder()
    for result, expected in [(True, True), (1, True), (0, False),
                             (None, False), (False, False)]:
      d.online = result
      self.assertIs(HttpDelegate.IsOnline(d), expected, result)
    d.online = [1]
    with self.assertRaises(RuntimeError) as caught:
      HttpDelegate.IsOnline(d)
    self.assertIn('Unable to cast Python instance', str(caught.exception))

  def test_missing_overrides_are_pure_virtual_errors(self):
    bare = HttpDelegate()
    calls = [('OnResponseCodeReceived', lambda: bare.OnResponseCodeReceived(200)),
             ('IsOnline', bare.IsOnline),
             ('OnResponseComplete',
              lambda: bare.OnResponseComplete(Status.SUCCESS)),
             ('OnRequestDataRequested', lambda: bare.OnRequestDataRequested(1)),
             ('FlushReceivedDataChunksAsync',
              lambda: bare.FlushReceivedDataChunksAsync(None))]
    for name, call in calls:
      assert_pure_virtual(self, 'HttpDelegate::' + name, call)
    self.assertFalse(bare.ShouldCancelRequest())

  def test_override_calling_the_base_reaches_the_pure_error(self):

    class CallsBase(HttpDelegate):

      def IsOnline(self):
        return HttpDelegate.IsOnline(self)

    with self.assertRaises(RuntimeError) as caught:
      CallsBase().IsOnline()
    self.assertIn('"HttpDelegate::IsOnline"', str(caught.exception))


if __name__ == '__main__':
  unittest.main()
