#!/usr/bin/python3
"""A voice relay for the voice tests (python3-websockets): "/voice/<code>?mode=opus" gives each
player of a room a slot 0..7 (a slot-assignment packet, flags 8), forwards every binary packet
of 8..1283 bytes to the room's other players with byte 6 = the sender's slot and byte 7 = the
player count, and tells the others when a player leaves (flags 4). A text line "close" on
standard input closes every connection and stops accepting new ones until "open".

    python3 voice_relay.py      The first line on standard output is "listening <port>".
"""
import asyncio
import sys

import websockets

rooms = {}
accepting = True


def header(flags, slot, count):
    return bytes([0x56, 1, 0, flags, 0, 0, slot, count])


async def handler(ws, path):
    path, _, query = path.partition("?")
    if not accepting or not path.startswith("/voice/") or query != "mode=opus":
        await ws.close()
        return
    room = rooms.setdefault(path[7:], {})
    free = [s for s in range(8) if s not in room]
    if not free:
        await ws.close()
        return
    slot = free[0]
    room[slot] = ws
    await ws.send(header(8, slot, len(room)))
    try:
        async for message in ws:
            if isinstance(message, bytes) and 8 <= len(message) <= 1283:
                out = bytearray(message)
                out[6] = slot
                out[7] = len(room)
                for s, other in list(room.items()):
                    if s != slot:
                        await other.send(bytes(out))
    except websockets.ConnectionClosed:
        pass
    finally:
        room.pop(slot, None)
        for other in list(room.values()):
            try:
                await other.send(header(4, slot, len(room)))
            except websockets.ConnectionClosed:
                pass


async def control():
    global accepting
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        if line.strip() == "close":
            accepting = False
            for room in rooms.values():
                for ws in list(room.values()):
                    await ws.close()
        elif line.strip() == "open":
            accepting = True


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
        await control()


asyncio.run(main())
