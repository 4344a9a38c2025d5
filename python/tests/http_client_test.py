# orvo.client.common.http_client: HttpMethod, RequestContext and HttpClient
# subclasses receiving the native Execute.
import gc
import unittest

import orvo
from orvo.client.common.http_client import HttpClient, HttpMethod
from orvo.client.common.http_client import RequestContext
from orvo.client.common.http_delegate import HttpDelegate
from orvo import test_hooks
from support import Keeper
from support import assert_pure_virtual
from support import native_request as execute

PREFIX = 'orvo.client.common.http_client.'


class HttpMethodTest(unittest.TestCase):

  def test_strict_enum(self):
    names = ['GET', 'POST', 'PUT', 'HEAD', 'DELETE']
    for number, name in enumerate(names):
      self.assertEqual(int(getattr(HttpMethod, name)), number)
    self.assertEqual(HttpMethod(2), HttpMethod.PUT)
    self.assertEqual(int(HttpMethod.DELETE), 4)
    self.assertNotEqual(HttpMethod.GET, 0)
    self.assertNotEqual(HttpMethod.GET, None)
    self.assertEqual(repr(HttpMethod(9)), 'HttpMethod.???')
    self.assertFalse(hasattr(orvo.client.common.http_client, 'GET'))


class RequestContextTest(unittest.TestCase):

  def test_no_constructor(self):
    with self.assertRaises(TypeError) as caught:
      RequestContext()
    self.assertEqual(str(caught.exception),
                     PREFIX + 'RequestContext: No constructor defined!')

  def test_requests_with_and_without_body(self):
    client, _ = execute(HttpMethod.POST, body='{"a": 1}')
    c = client.context
    self.assertEqual(c.http_method, HttpMethod.POST)
    self.assertEqual((c.has_body_data_sender, c.request_body_size), (True, 8))
    client, _ = execute(HttpMethod.GET, url=u'https://h/\xe9')
    c = client.context
    self.assertEqual(c.url, u'https://h/\xe9')
    self.assertIsInstance(c.url, unicode)
    self.assertEqual((c.has_body_data_sender, c.request_body_size), (False, -1))
    self.assertEqual((c.has_async_data_reader, c.low_priority,
                      c.max_idle_seconds, c.headers), (False, False, -1, []))

  def test_headers_replace_as_a_whole(self):
    client, _ = execute()
    c = client.context
    c.headers = [('a', 'b'), (u'c', u'd')]
    self.assertEqual(c.headers, [(u'a', u'b'), (u'c', u'd')])
    self.assertIsInstance(c.headers[0][0], unicode)
    c.headers.append(('e', 'f'))
    self.assertEqual(len(c.headers), 2)
    for bad in ([('a', 'b', 'c')], [('a',)], [(1, 2)], 'ab'):
      with self.assertRaises(TypeError):
        c.headers = bad
    self.assertEqual(len(c.headers), 2)

  def test_integer_ranges(self):
    client, _ = execute()
    c = client.context
    c.max_idle_seconds = 2 ** 31 - 1
    with self.assertRaises(TypeError):
      c.max_idle_seconds = 2 ** 31
    self.assertEqual(c.max_idle_seconds, 2 ** 31 - 1)
    c.request_body_size = 2 ** 63 - 1
    self.assertEqual(c.request_body_size, 2 ** 63 - 1)
    with self.assertRaises(TypeError):
      c.request_body_size = 1.5

  def test_http_method_is_a_view_of_the_field(self):
    client, _ = execute()
    kept = client.context.http_method
    client.context.http_method = HttpMethod.POST
    self.assertEqual(kept, HttpMethod.POST)
    context = client.context
    del client
    view = context.http_method
    del context
    gc.collect()
    self.assertEqual(view, HttpMethod.POST)

  def test_hidden_flag_survives_the_crossing(self):
    for long_lived in (True, False):
      client, _ = execute(long_lived=long_lived)
      self.assertEqual(test_hooks.IsLongLived(client.context), long_lived)
      self.assertFalse(hasattr(client.context, 'bounded_duration'))

  def test_signatures(self):
    self.assertEqual(
        RequestContext.headers.fget.__doc__,
        '(self: %sRequestContext) -> List[Tuple[unicode, unicode]]\n' % PREFIX)
    self.assertEqual(
        RequestContext.url.fset.__doc__,
        '(self: %sRequestContext, arg0: unicode) -> None\n' % PREFIX)


class HttpClientTest(unittest.TestCase):

  def test_override_receives_a_plain_delegate_it_then_owns(self):
    client, probe = execute(HttpMethod.POST, body='b')
    self.assertIs(type(client.delegate), HttpDelegate)
    self.assertIsInstance(client.context, RequestContext)
    self.assertFalse(probe.delegate_destroyed)
    del client.delegate
    gc.collect()
    self.assertTrue(probe.delegate_destroyed)

  def test_missing_override_is_a_pure_virtual_error(self):
    for client in (HttpClient(), type('NoExecute', (HttpClient,), {})()):
      assert_pure_virtual(
          self, 'HttpClient::Execute',
          lambda: test_hooks.ExecuteRequest(client, HttpMethod.GET, 'u', '',
                                            False))

  def test_override_error_reaches_the_python_caller(self):

    class Raising(HttpClient):

      def Execute(self, request_context, delegate):
        raise KeyError('boom')

    with self.assertRaises(KeyError):
      test_hooks.ExecuteRequest(Raising(), HttpMethod.GET, 'u', '', False)

  def test_execute_through_the_class_passes_no_delegate(self):
    client, _ = execute()
    seen = Keeper()
    HttpClient.Execute(seen, client.context, client.delegate)
    self.assertIsNone(seen.delegate)
    self.assertEqual(seen.context.url, client.context.url)
    with self.assertRaises(TypeError):
      HttpClient.Execute(seen, client.context, 5)

  def test_doc(self):
    self.assertEqual(
        HttpClient.Execute.__doc__,
        'Execute(self: %sHttpClient, request_context: %sRequestContext, '
        'delegate: orvo.client.common.http_delegate.HttpDelegate) -> None\n\n'
        'Executes the HTTP request defined by |request_context|, notifying '
        'different events to |delegate| (see HttpDelegate interface).\n'
        % (PREFIX, PREFIX))


if __name__ == '__main__':
  unittest.main()
