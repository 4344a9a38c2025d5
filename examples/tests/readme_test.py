"""The host sketch in README.md, run as the page shows it: the block after
the marker, taken from the page at each run, against the loopback service,
per channel. The sketch's options name the real services; this test points
them at the service and picks the channel, and touches nothing else.

Run as `readme_test.py` with the module and examples/host on PYTHONPATH, and
ORVO_GENERATED_PY set.
"""

import json
import logging
import os
import Queue
import re
import shutil
import tempfile
import time
import unittest

from loopback import Loopback
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                      os.pardir, 'README.md')
MARKER = ('<!-- examples/tests/readme_test.py runs the next block as it '
          'stands. -->')
WAIT = 15.0
BASE_URIS = ('vexil_stream_base_uri', 'vexil_connection_base_uri',
             'device_checkin_base_uri', 'device_registration_base_uri',
             'salvik_base_uri')


def run_sketch():
  """Runs the page's block in a namespace of its own and returns it. Its
  lines keep their numbers in the page, so that a traceback points there."""
  with open(README) as f:
    page = f.read()
  block = re.search(re.escape(MARKER) + r'\n```python\n(.*?)^```$', page,
                    re.S | re.M)
  if block is None:
    raise AssertionError('README.md has no ```python block right after %r' %
                         MARKER)
  source = '\n' * page.count('\n', 0, block.start(1)) + block.group(1)
  namespace = {'__name__': 'readme_sketch'}
  exec compile(source, README, 'exec') in namespace  # pylint: disable=exec-used
  return namespace


def wait_for(what, condition):
  deadline = time.time() + WAIT
  while True:
    value = condition()
    if value:
      return value
    if time.time() > deadline:
      raise AssertionError('%s: not within %s s' % (what, WAIT))
    time.sleep(0.02)


class HostErrors(logging.Handler):
  """What the reference host logs of its tasks that raised: a hook of the
  sketch that raised, carried out of the call that led there."""

  def __init__(self):
    logging.Handler.__init__(self, logging.ERROR)
    self.lines = []

  def emit(self, record):
    self.lines.append(record.getMessage())


class SketchTest(unittest.TestCase):
  """A cold start whose first downstream request is refused, a change, a start from the saved credentials that
  registers nothing, a Restart that registers afresh and saves the new
  credentials, a purge that ends the downstream request (and deletes the
  registration where the channel has one), and the manager let go of."""

  @classmethod
  def setUpClass(cls):
    cls.sketch = run_sketch()

  def setUp(self):
    self.service = Loopback()
    self.folder = tempfile.mkdtemp(prefix='orvo-readme-')
    self.store = os.path.join(self.folder, 'push.json')
    self.clients = []
    self.host_errors = HostErrors()
    logging.getLogger('orvo.host').addHandler(self.host_errors)

  def tearDown(self):
    logging.getLogger('orvo.host').removeHandler(self.host_errors)
    for client in self.clients:
      client.close()
    self.service.close()
    shutil.rmtree(self.folder)

  def client(self, channel):
    options = self.sketch['options']()
    options.zorn_implementation_type = channel
    for field in BASE_URIS:
      setattr(options, field, self.service.base_uri)
    client = self.sketch['PushClient'](options, self.store)
    self.clients.append(client)
    return client

  def saved(self, other_than=None):
    """The credentials in the store once they are there, and other than
    `other_than`."""
    def read():
      try:
        with open(self.store) as f:
          saved = json.load(f)
      except (IOError, ValueError):  # not yet, or being written
        return None
      return saved if saved != other_than else None
    return wait_for('credentials saved in %s' % self.store, read)

  def change(self, client, version, downstream):
    """Pushes a change into the `downstream`-th downstream request; returns
    what the sketch's queue received."""
    self.service.control('push', count=downstream, messages=[
        {'id': 'm%d' % version, 'topic': 'Kesta',
         'data': {'version': str(version)}}])
    try:
      return client.changes.get(timeout=WAIT)
    except Queue.Empty:
      raise AssertionError('no change reached the sketch within %s s' % WAIT)

  def registrations(self, paths):
    return sum(len(self.service.journal(p)) for p in paths)

  def check(self, channel, registration_paths, downstream):
    # Heard by the sketch's network delegate, then retried.
    self.service.control('fail', path=downstream, code=503, count=1)
    first = self.client(channel)
    first.start()
    cold = self.saved()
    self.assertEqual(len(self.service.journal(downstream)), 2)
    self.assertEqual(self.change(first, 41, 1), (u'Kesta', 42))
    self.assertEqual(self.registrations(registration_paths),
                     len(registration_paths))
    first.close()

    second = self.client(channel)
    second.start()
    self.assertEqual(self.change(second, 50, 2), (u'Kesta', 51))
    self.assertEqual(self.registrations(registration_paths),
                     len(registration_paths))

    second.restart()
    self.saved(cold)
    self.assertEqual(self.change(second, 60, 3), (u'Kesta', 61))
    self.assertEqual(self.registrations(registration_paths),
                     2 * len(registration_paths))

    since = len(self.service.journal())
    registered = self.service.state()['registrations']
    purged = Queue.Queue()
    second.sign_out(purged.put)
    self.assertEqual(purged.get(timeout=WAIT), Status.SUCCESS)
    self.assertFalse(os.path.exists(self.store))
    self.service.control('wait', path='open_downstreams', count=0,
                         timeout=WAIT)
    second.close()
    # What the module called on another thread than the dispatcher.
    self.assertEqual(first.dispatcher.strays + second.dispatcher.strays, [])
    self.assertEqual(self.host_errors.lines, [])
    return (self.service.journal()[since:],
            registered - self.service.state()['registrations'])

  def test_stream_channel(self):
    purge, deleted = self.check(ZornImplementationType.VEXIL_STREAM,
                                ['/vexil/connect/subscribe'],
                                '/vexil/connect/bind')
    # The stream channel has nothing to delete on the service.
    self.assertEqual((purge, deleted), ([], 0))

  def test_connection_channel(self):
    purge, deleted = self.check(ZornImplementationType.VEXIL_CONNECTION,
                                ['/checkin', '/register'],
                                '/v1alpha1:connectDownstream')
    (deletion,) = purge
    self.assertEqual(deletion['path'], '/register')
    self.assertTrue(deletion['body'].endswith('&delete=1'), deletion['body'])
    self.assertEqual(deleted, 1)


if __name__ == '__main__':
  logging.basicConfig(level=logging.ERROR)
  unittest.main()
