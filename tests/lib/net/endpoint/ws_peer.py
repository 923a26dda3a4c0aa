#!/usr/bin/python3
# A WebSocket client peer for the endpoint's WebSocket carrier tests (python3-websockets):
# ws_peer.py PORT HELLO_HEX. Joins with subprotocol "qx1" on /qx, sends HELLO, waits for WELCOME,
# sends a reliable record on lane 3 and an unreliable one on lane 1, waits for the server's record
# on lane 2 and for a RECEIVED, pings, and closes with status 1000 only. Prints what it saw.
import asyncio
import sys

import websockets


async def main(port, hello):
    async with websockets.connect(f"ws://127.0.0.1:{port}/qx", subprotocols=["qx1"], compression=None) as ws:
        print("subprotocol", ws.subprotocol, flush=True)
        await ws.send(hello)
        seen_welcome = seen_lane = seen_received = False
        sent = False
        while not (seen_lane and seen_received):
            record = await asyncio.wait_for(ws.recv(), 20)
            if not isinstance(record, bytes):
                print("text message", flush=True)
                return 1
            if record[:2] == b"\x20\x02":
                seen_welcome = True
            elif record[:2] == b"\x20\x07":
                seen_received = True
            elif record[:1] == b"\x02":
                seen_lane = record[1:] == b"from-server"
            if seen_welcome and not sent:
                await ws.send(b"\x03from-python")
                await ws.send(b"\x11u")
                sent = True
        print("welcome", seen_welcome, "lane", seen_lane, "received", seen_received, flush=True)
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 20)
        print("pong", flush=True)
        await ws.close(1000)
        print("close", ws.close_code, flush=True)
    return 0


sys.exit(asyncio.run(main(int(sys.argv[1]), bytes.fromhex(sys.argv[2]))))
