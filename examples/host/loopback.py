"""Starts the loopback messaging service (a Python 3 program) in a child
process and drives its test controls, from Python 2.7.

The interpreter and the folder of generated protobuf code come from
ORVO_SERVICE_PYTHON (default /usr/bin/python3) and ORVO_GENERATED_PY.
"""

import httplib
import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(os.path.dirname(HERE), 'service', 'loopback_service.py')


class LoopbackError(Exception):
  pass


class Loopback(object):
  """The service process; `control(name, **args)` calls /_loopback/<name>."""

  def __init__(self, python=None, generated=None, verbose=False):
    python = python or os.environ.get('ORVO_SERVICE_PYTHON', '/usr/bin/python3')
    generated = generated or os.environ['ORVO_GENERATED_PY']
    command = [python, '-B', SERVICE, '--generated', generated]
    if verbose:
      command.append('--verbose')
    self._process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
    line = self._process.stdout.readline()
    if not line.startswith('listening on '):
      self._process.kill()
      raise LoopbackError('service did not start: %r' % line)
    self.port = int(line.strip().rsplit(':', 1)[1])
    self.base_uri = u'http://127.0.0.1:%d' % self.port

  def control(self, name, **args):
    connection = httplib.HTTPConnection('127.0.0.1', self.port, timeout=30)
    try:
      connection.request('POST', '/_loopback/' + name, json.dumps(args),
                         {'Content-Type': 'application/json'})
      response = connection.getresponse()
      result = json.loads(response.read())
    finally:
      connection.close()
    if response.status != 200:
      raise LoopbackError('%s: %d %r' % (name, response.status, result))
    return result

  def journal(self, path=None):
    entries = self.control('journal')['entries']
    if path is not None:
      entries = [e for e in entries if e['path'] == path]
    return entries

  def state(self):
    return self.control('state')

  def close(self):
    if self._process.poll() is None:
      self._process.stdin.close()
      for _ in range(100):
        if self._process.poll() is not None:
          break
        time.sleep(0.05)
      else:
        self._process.kill()
        self._process.wait()
    self._process.stdout.close()
