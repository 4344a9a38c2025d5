"""The module's main job, shown against the loopback messaging service, for
both channels: register, connect, receive pushed changes as (topic,
change-log number), ride out a drain, and start again from the saved
credentials without registering.

Run by `./dev.sh demo`; needs the module and examples/host on PYTHONPATH and
ORVO_GENERATED_PY set.
"""

import logging
import Queue
import sys

from loopback import Loopback
from orvo.client.proto.invalidations_proto import ZornImplementationType
from orvo.client.proto.status_proto import Status
from orvo.invalidations.zorn import ZornAuthData
from orvo_host import default_options
from orvo_host import Host

WAIT = 15.0


class DemoFailed(Exception):
  pass


def say(text):
  sys.stdout.write(text + '\n')
  sys.stdout.flush()


class Run(object):
  """One host whose callbacks print as they arrive."""

  def __init__(self, service, channel):
    self.host = Host(default_options(service.base_uri, channel))
    self.events = Queue.Queue()

  def start(self, auth_data):
    self.host.call(lambda: self.host.manager.Start(
        auth_data, -1, self.on_connection, self.on_notification,
        self.on_failure))

  def on_connection(self, status, auth_data):
    say('  connection callback: %s' % status.name)
    self.events.put(('connection', status, auth_data))

  def on_notification(self, topic, change_log):
    say('  notification: topic=%s change_log=%d' % (topic, change_log))
    self.events.put(('notification', topic, change_log))

  def on_failure(self, status):
    say('  failure callback: %s' % status.name)
    self.events.put(('failure', status, None))

  def wait(self, kind):
    try:
      event = self.events.get(timeout=WAIT)
    except Queue.Empty:
      raise DemoFailed('no %s callback within %s seconds' % (kind, WAIT))
    if event[0] != kind:
      raise DemoFailed('expected a %s callback, got %r' % (kind, event))
    return event

  def close(self):
    self.host.close()


def push(service, run, changes, count=1):
  service.control('push', count=count, messages=[
      {'id': 'msg-%d' % version, 'topic': topic,
       'data': {'version': str(version)}} for topic, version in changes])
  for _ in changes:
    run.wait('notification')


def registrations(service):
  return sum(len(service.journal(p)) for p in
             ('/vexil/connect/subscribe', '/checkin', '/register'))


def demo(channel, title):
  say('== %s' % title)
  service = Loopback()
  try:
    run = Run(service, channel)
    say('cold start, no saved credentials:')
    run.start(ZornAuthData())
    _, status, auth_data = run.wait('connection')
    if status != Status.SUCCESS:
      raise DemoFailed('could not connect: %s' % status.name)
    saved = (auth_data.credentials.SerializeAsString(),
             auth_data.token.SerializeAsString())
    say('  saved credentials: %d + %d bytes; requests so far: %s' %
        (len(saved[0]), len(saved[1]),
         ', '.join(e['path'] for e in service.journal())))

    say('the service pushes three changes (each is acknowledged, then '
        'reported as version + 1):')
    push(service, run, [('Kesta', 41), ('Kesta', 42), ('team-kesta-7', 9)])

    say('the service drains the connection; the host reconnects on its own:')
    service.control('drain')
    push(service, run, [('Kesta', 43)], count=2)
    say('  (no second connection callback: the reconnect is silent)')
    run.close()

    say('restart from the saved credentials:')
    restored = ZornAuthData()
    if not (restored.credentials.ParseFromString(saved[0]) and
            restored.token.ParseFromString(saved[1])):
      raise DemoFailed('saved credentials do not parse')
    before = registrations(service)
    run = Run(service, channel)
    run.start(restored)
    _, status, reused = run.wait('connection')
    if status != Status.SUCCESS or reused != restored:
      raise DemoFailed('restart did not reuse the saved credentials')
    push(service, run, [('Kesta', 44)], count=3)
    say('  registrations during the restart: %d' %
        (registrations(service) - before))
    acks = len(service.state()['acks'])
    say('  acknowledgements the service received: %d' % acks)
    run.close()
  finally:
    service.close()
  say('')


def main():
  logging.basicConfig(level=logging.WARNING,
                      format='  log %(levelname)s %(message)s')
  try:
    demo(ZornImplementationType.VEXIL_STREAM, 'Vexil stream channel')
    demo(ZornImplementationType.VEXIL_CONNECTION, 'Vexil connection channel')
  except DemoFailed as e:
    say('demo failed: %s' % e)
    return 1
  say('demo finished')
  return 0


if __name__ == '__main__':
  sys.exit(main())
