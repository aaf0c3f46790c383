#!/usr/bin/python3
"""A WebSocket server for the relay link writer's tests, on python3-websockets
(an RFC 6455 implementation of its own).  Usage: ws_peer.py CERT KEY [close-first].

Prints one line per event, flushed: "listening PORT"; per connection
"subprotocol NAME"; "msg LEN HEX" for each binary message (the payload with
its complement undone; HEX only up to 64 bytes) or "msg LEN pattern" when the
undone payload is the test pattern (byte i = i * 7 mod 251); "pong LEN" when
the Pong for one of the pings sent at connect (payloads of 0, 1 and 125
pattern bytes) arrives; "closed CODE" when the connection ends (1006 when
the client sent no Close).  With close-first the server closes the first
connection (code 1000) once its three Pongs came, saying "closing"."""

import asyncio
import ssl
import sys

import websockets

PING_SIZES = (0, 1, 125)
CLOSE_FIRST = sys.argv[3:4] == ["close-first"]
connections = 0


def pattern(n):
    return bytes(i * 7 % 251 for i in range(n))


def say(text):
    print(text, flush=True)


async def await_pong(waiter, size):
    try:
        await waiter
        say("pong %d" % size)
    except Exception:
        pass


async def close_once_answered(ws, waits):
    await asyncio.gather(*waits, return_exceptions=True)
    say("closing")
    await ws.close(1000, "bye")


async def handler(ws, path=None):
    global connections
    connections += 1
    say("subprotocol %s" % ws.subprotocol)
    waits = [asyncio.ensure_future(await_pong(await ws.ping(pattern(n)), n)) for n in PING_SIZES]
    if CLOSE_FIRST and connections == 1:
        waits.append(asyncio.ensure_future(close_once_answered(ws, list(waits))))
    try:
        async for message in ws:
            data = bytes(255 - b for b in message)
            if len(data) > 64 and data == pattern(len(data)):
                say("msg %d pattern" % len(data))
            else:
                say("msg %d %s" % (len(data), data.hex().upper() if len(data) <= 64 else "other"))
    except websockets.ConnectionClosed:
        pass
    say("closed %s" % ws.close_code)
    for w in waits:
        w.cancel()


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, subprotocols=["hcx-vantor-v1"],
                                max_size=None) as server:
        say("listening %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()


asyncio.run(main())
