#!/usr/bin/python3
"""A TCP relay that adds a fixed delay each way, as a far network path does:
the end-to-end suite puts it in front of the loopback service.

It listens on 127.0.0.1 (an ephemeral port) and prints one line,
"listening on 127.0.0.1:<port>". Each client it accepts is connected to the
target at once, and everything that crosses, either way, leaves the relay
`--delay` seconds after it arrived, in order: the bytes, the end of a
direction (a half-close, which the relay passes on as one), and a reset
(passed on as a reset). So a request's round trip through it is at least
twice the delay, and the gap between two things a peer sent is kept. It
stops when its standard input closes, so that it never outlives its parent.
"""

import argparse
import asyncio
import socket
import struct
import sys

READ_SIZE = 65536

# What a direction ends with: the peer's end of its bytes, or a reset.
EOF = object()
RESET = object()


def reset(writer):
  """Ends a connection with a reset rather than a close."""
  sock = writer.get_extra_info('socket')
  if sock is not None:
    try:
      sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                      struct.pack('ii', 1, 0))
    except OSError:
      pass
  writer.transport.abort()


class Link(object):
  """One client and its connection to the target."""

  def __init__(self, delay, target):
    self.delay = delay
    self.target = target
    self.writers = []
    self.ended = 0

  async def run(self, client_reader, client_writer):
    self.writers.append(client_writer)
    loop = asyncio.get_running_loop()
    # Read from the client while the connection to the target is made: the
    # delay counts from the moment each byte arrived.
    upstream = asyncio.Queue()
    reading = loop.create_task(self.read(client_reader, upstream))
    try:
      target_reader, target_writer = await asyncio.open_connection(
          *self.target)
    except OSError:
      reading.cancel()
      reset(client_writer)
      return
    self.writers.append(target_writer)
    downstream = asyncio.Queue()
    await asyncio.gather(
        reading, self.read(target_reader, downstream),
        self.write(upstream, target_writer, client_writer),
        self.write(downstream, client_writer, target_writer),
        return_exceptions=True)
    for writer in self.writers:
      writer.transport.abort()

  async def read(self, reader, queue):
    loop = asyncio.get_running_loop()
    while True:
      try:
        data = await reader.read(READ_SIZE)
      except (ConnectionError, OSError):
        queue.put_nowait((loop.time() + self.delay, RESET))
        return
      if not data:
        queue.put_nowait((loop.time() + self.delay, EOF))
        return
      queue.put_nowait((loop.time() + self.delay, data))

  async def write(self, queue, writer, other):
    loop = asyncio.get_running_loop()
    while True:
      due, item = await queue.get()
      wait = due - loop.time()
      if wait > 0:
        await asyncio.sleep(wait)
      try:
        if item is RESET:
          reset(writer)
          reset(other)
          return
        if item is EOF:
          if writer.can_write_eof():
            writer.write_eof()
          return
        writer.write(item)
        await writer.drain()
      except (ConnectionError, OSError):
        reset(other)
        return


async def serve(delay, target):
  async def accept(reader, writer):
    try:
      await Link(delay, target).run(reader, writer)
    except asyncio.CancelledError:
      pass  # the relay stops

  server = await asyncio.start_server(accept, '127.0.0.1', 0)
  port = server.sockets[0].getsockname()[1]
  print('listening on 127.0.0.1:%d' % port, flush=True)
  loop = asyncio.get_running_loop()
  # Until the parent closes our standard input.
  await loop.run_in_executor(None, sys.stdin.read)
  server.close()


def main(argv=None):
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument('--target', required=True, help='host:port to relay to')
  parser.add_argument('--delay', type=float, required=True,
                      help='seconds added each way')
  args = parser.parse_args(argv)
  host, _, port = args.target.rpartition(':')
  asyncio.run(serve(args.delay, (host, int(port))))


if __name__ == '__main__':
  main()
