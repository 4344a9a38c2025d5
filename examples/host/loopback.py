"""Starts the loopback messaging service (a Python 3 program) in a child
process and drives its test controls, from Python 2.7.

The interpreter and the folder of generated protobuf code come from
ORVO_SERVICE_PYTHON (default /usr/bin/python3) and ORVO_GENERATED_PY.
"""

import fcntl
import httplib
import json
import os
import resource
import shutil
import ssl
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(os.path.dirname(HERE), 'service', 'loopback_service.py')


# The name a certificate made for a run is valid for: Python 2.7 checks a
# certificate against a host name, never an address.
TLS_HOSTNAME = 'localhost'


class LoopbackError(Exception):
  pass


# select() cannot watch a descriptor numbered this or higher.
FD_SETSIZE = 1024


def hold_descriptors(past=FD_SETSIZE + 64):
  """Makes this process one that holds many descriptors open, as a
  file-storage client with its limit raised does: raises the soft limit on
  open files where it is lower, then opens /dev/null until every number
  below `past` is taken, so that every socket opened next is numbered
  `past` or higher. Children inherit none of them. Returns a function that
  closes them and puts the limit back; None where the hard limit is too low
  and cannot be raised."""
  limit = resource.getrlimit(resource.RLIMIT_NOFILE)
  wanted = max(past * 2, limit[0])
  try:
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (wanted, max(wanted, limit[1])))
  except (ValueError, resource.error):
    return None
  held = []

  def release():
    for fd in held:
      os.close(fd)
    del held[:]
    resource.setrlimit(resource.RLIMIT_NOFILE, limit)

  try:
    while not held or held[-1] < past - 1:
      fd = os.open(os.devnull, os.O_RDONLY)
      held.append(fd)
      fcntl.fcntl(fd, fcntl.F_SETFD,
                  fcntl.fcntl(fd, fcntl.F_GETFD) | fcntl.FD_CLOEXEC)
  except BaseException:
    release()
    raise
  return release


def make_certificate(folder):
  """A certificate authority and a server certificate for TLS_HOSTNAME that
  it signed, made in `folder` for one run and valid for a day: (the
  authority's certificate, which clients trust, the server's certificate,
  its key)."""
  ca, ca_key, cert, key = [os.path.join(folder, name) for name in
                           ('ca.pem', 'ca.key', 'cert.pem', 'key.pem')]
  common = ['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
            'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1']
  for command in (
      common + ['-keyout', ca_key, '-out', ca, '-subj',
                '/CN=orvo loopback test authority'],
      common + ['-keyout', key, '-out', cert, '-subj', '/CN=' + TLS_HOSTNAME,
                '-CA', ca, '-CAkey', ca_key,
                '-addext', 'subjectAltName=DNS:' + TLS_HOSTNAME,
                '-addext', 'basicConstraints=critical,CA:FALSE']):
    process = subprocess.Popen(command, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    output = process.communicate()[0]
    if process.returncode:
      raise LoopbackError('%s failed: %s' % (' '.join(command[:2]), output))
  return ca, cert, key


def start_child(command, what):
  """Starts `command`, a child that prints "listening on <host>:<port>" once
  it listens and stops when its standard input closes: the process and the
  port."""
  process = subprocess.Popen(command, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
  line = process.stdout.readline()
  if not line.startswith('listening on '):
    process.kill()
    process.wait()
    raise LoopbackError('%s did not start: %r' % (what, line))
  return process, int(line.strip().rsplit(':', 1)[1])


def stop_child(process):
  """Stops a child of start_child: closes its standard input, and kills it
  if it has not ended within 5 s."""
  if process.poll() is None:
    process.stdin.close()
    for _ in range(100):
      if process.poll() is not None:
        break
      time.sleep(0.05)
    else:
      process.kill()
      process.wait()
  process.stdout.close()


class Loopback(object):
  """The service process; `control(name, **args)` calls /_loopback/<name>.

  With `https`, the service serves HTTPS with a certificate made for this
  run, and `ca_file` names the authority that signed it, for clients to
  trust (None over HTTP).
  """

  def __init__(self, python=None, generated=None, verbose=False, https=False):
    python = python or os.environ.get('ORVO_SERVICE_PYTHON', '/usr/bin/python3')
    generated = generated or os.environ['ORVO_GENERATED_PY']
    command = [python, '-B', SERVICE, '--generated', generated]
    if verbose:
      command.append('--verbose')
    self.ca_file = None
    self._folder = None
    self._tls = None
    self._host = '127.0.0.1'
    try:
      if https:
        self._folder = tempfile.mkdtemp(prefix='orvo-loopback-')
        self.ca_file, cert, key = make_certificate(self._folder)
        self._tls = ssl.create_default_context(cafile=self.ca_file)
        command += ['--certificate', cert, '--key', key]
        self._host = TLS_HOSTNAME
      self._process, self.port = start_child(command, 'service')
    except BaseException:
      self._remove_folder()
      raise
    self.base_uri = u'%s://%s:%d' % ('https' if https else 'http', self._host,
                                     self.port)

  def control(self, name, **args):
    if self._tls is None:
      connection = httplib.HTTPConnection(self._host, self.port, timeout=30)
    else:
      connection = httplib.HTTPSConnection(self._host, self.port, timeout=30,
                                           context=self._tls)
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
    stop_child(self._process)
    self._remove_folder()

  def _remove_folder(self):
    if self._folder is not None:
      shutil.rmtree(self._folder, ignore_errors=True)
