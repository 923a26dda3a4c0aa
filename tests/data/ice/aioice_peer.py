# An independent ICE peer for the agent's tests: aioice (Debian's python3-aioice) on the host
# addresses of its network namespace. Lines on stdout: "ice-credentials UFRAG PWD", one
# "candidate:..." line per local candidate, "end-of-candidates". Lines on stdin: the same from the
# other side. Once connected it prints "connected LOCAL_IP LOCAL_PORT REMOTE_IP REMOTE_PORT",
# echoes every datagram it receives prefixed with "echo:" until it receives "bye", then prints
# "done"; after connecting it also prints "connect-time-us N", the time connect() took. With
# "hold" it keeps the connection (and its consent checks) after "bye", prints "done" for every
# "bye" and echoes on until it is killed; "hold:SECONDS" also sets aioice's mean consent interval
# (5 s by default; it gives up after 6 unanswered checks). Usage:
# aioice_peer.py controlling|controlled [once|hold|hold:SECONDS]
import asyncio
import sys
import time

import aioice
from aioice.candidate import Candidate


async def main():
    controlling = sys.argv[1] == "controlling"
    mode = sys.argv[2].split(":") if len(sys.argv) > 2 else ["once"]
    hold = mode[0] == "hold"
    if len(mode) > 1:
        aioice.ice.CONSENT_INTERVAL = float(mode[1])
    connection = aioice.Connection(ice_controlling=controlling, use_ipv6=False)
    await connection.gather_candidates()
    print("ice-credentials", connection.local_username, connection.local_password, flush=True)
    for c in connection.local_candidates:
        print("candidate:" + c.to_sdp(), flush=True)
    print("end-of-candidates", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line:
            return
        if line.startswith("ice-credentials "):
            _, ufrag, pwd = line.split(" ")
            connection.remote_username = ufrag
            connection.remote_password = pwd
        elif line.startswith("candidate:"):
            await connection.add_remote_candidate(Candidate.from_sdp(line[len("candidate:"):]))
        elif line == "end-of-candidates":
            await connection.add_remote_candidate(None)
            break
    started = time.monotonic()
    await asyncio.wait_for(connection.connect(), 20)
    print("connect-time-us", int((time.monotonic() - started) * 1e6), flush=True)
    pair = connection._nominated.get(1)
    print("connected", pair.local_candidate.host, pair.local_candidate.port, pair.remote_addr[0],
          pair.remote_addr[1], flush=True)
    while True:
        data = await (connection.recv() if hold else asyncio.wait_for(connection.recv(), 20))
        if data == b"bye":
            print("done", flush=True)
            if not hold:
                break
            continue
        await connection.send(b"echo:" + data)
    await connection.close()


asyncio.run(main())
