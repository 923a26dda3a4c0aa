# An independent WebRTC-style peer for the carrier's tests: aiortc (Debian's python3-aiortc)
# through its ORTC classes, as the joining client of a qx/1 session. An ICE transport takes the
# host's candidate lines, a DTLS transport checks the host's fingerprint, an SCTP transport on
# port 5000 carries negotiated data channels 0 to 17: stream 0 the control records (varint kind,
# payload), streams 1 to 16 the reliable lanes (a byte that is 1 while more pieces follow, then a
# piece), stream 17 the unreliable messages (lane byte, message; unordered, no retransmission).
#
# stdout: "ice-credentials U P", "candidate:..." lines, "end-of-candidates", the rtc line
# "rtc actpass 5000 262144 FINGERPRINT"; later "ice STATE", "dtls STATE", "welcome ID", "lane L LENGTH SUM" for every
# reliable message, "datagram L LENGTH", "goodbye CODE", "error TEXT".
# stdin: the host's ICE lines and its rtc line, then "token HEX" (starts the session),
# "send L LENGTH" (a reliable lane message of a pattern), "datagram L LENGTH", "close-channel N",
# "goodbye", "quit".
import asyncio
import struct
import sys

from aioice.candidate import Candidate
from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters
from aiortc.rtcdtlstransport import RTCCertificate, RTCDtlsFingerprint, RTCDtlsParameters, RTCDtlsTransport
from aiortc.rtcicetransport import RTCIceGatherer, RTCIceParameters, RTCIceTransport
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport

PIECE = 1000


def say(*words):
    print(*words, flush=True)


def varint(value):
    if value < 64:
        return bytes([value])
    if value < 16384:
        return struct.pack(">H", 0x4000 | value)
    return struct.pack(">I", 0x80000000 | value)


def read_varint(data):
    size = 1 << (data[0] >> 6)
    value = data[0] & 0x3F
    for b in data[1:size]:
        value = value << 8 | b
    return value, data[size:]


def pattern(length, seed):
    return bytes((i * 13 + seed) & 0xFF for i in range(length))


async def main():
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.strip())
        loop.call_soon_threadsafe(lines.put_nowait, "quit")

    loop.run_in_executor(None, reader)

    gatherer = RTCIceGatherer()
    await gatherer.gather()
    params = gatherer.getLocalParameters()
    say("ice-credentials", params.usernameFragment, params.password)
    for c in gatherer._connection.local_candidates:
        say("candidate:" + c.to_sdp())
    say("end-of-candidates")
    certificate = RTCCertificate.generateCertificate()
    fingerprint = [f for f in certificate.getFingerprints() if f.algorithm == "sha-256"][0].value.upper()
    say("rtc actpass 5000 262144", fingerprint)

    ice = RTCIceTransport(gatherer)
    remote_ice = None
    remote_fingerprint = None
    token = None
    ended = False  # a candidate line sent again after end-of-candidates is known already
    while token is None:
        line = await lines.get()
        if line.startswith("ice-credentials "):
            _, ufrag, pwd = line.split(" ")
            remote_ice = RTCIceParameters(usernameFragment=ufrag, password=pwd)
        elif line.startswith("candidate:") and not ended:
            await gatherer._connection.add_remote_candidate(Candidate.from_sdp(line[len("candidate:"):]))
        elif line == "end-of-candidates" and not ended:
            ended = True
            await gatherer._connection.add_remote_candidate(None)
        elif line.startswith("rtc "):
            fields = line.split()
            assert fields[1] == "active", line
            remote_fingerprint = fields[4]
        elif line.startswith("token "):
            token = bytes.fromhex(line.split(" ")[1])
        elif line == "quit":
            return

    dtls = RTCDtlsTransport(ice, [certificate])
    dtls._set_role("server")  # the host's line says "active"
    sctp = RTCSctpTransport(dtls, port=5000)

    @dtls.on("statechange")
    def on_dtls_state():
        say("dtls", dtls.state)

    channels = []
    buffers = {}
    for n in range(18):
        unreliable = n == 17
        channel = RTCDataChannel(
            sctp,
            RTCDataChannelParameters(
                label="c%d" % n,
                negotiated=True,
                id=n,
                ordered=not unreliable,
                maxRetransmits=0 if unreliable else None,
            ),
        )
        channels.append(channel)

        def on_message(message, n=n):
            if not isinstance(message, bytes) or not message:
                say("error not-binary", n)
                return
            if n == 0:
                kind, payload = read_varint(message)
                if kind == 2:
                    say("welcome", struct.unpack("<Q", payload)[0])
                elif kind == 4:
                    code, _ = read_varint(payload)
                    say("goodbye", code)
                elif kind == 5:
                    channels[0].send(varint(6) + payload)
            elif n <= 16:
                buffers[n] = buffers.get(n, b"") + message[1:]
                if message[0] == 0:
                    whole = buffers.pop(n)
                    say("lane", n - 1, len(whole), sum(whole) & 0xFFFFFFFF)
            else:
                say("datagram", message[0], len(message) - 1)

        channel.on("message", on_message)

    await ice.start(remote_ice)
    say("ice", ice.state)
    await dtls.start(RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", remote_fingerprint)]))
    await sctp.start(RTCSctpCapabilities(maxMessageSize=262144), 5000)
    while channels[0].readyState != "open":
        await asyncio.sleep(0.01)
    hello = struct.pack(">6I", 1, 7, 0x11112222, 0x33334444, 0x55556666, 0x77778888)
    channels[0].send(varint(1) + hello + varint(len(token)) + token)

    while True:
        line = await lines.get()
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "send":
            lane, length = int(words[1]), int(words[2])
            data = pattern(length, lane)
            at = 0
            while True:
                piece = data[at : at + PIECE]
                at += len(piece)
                channels[lane + 1].send(bytes([1 if at < length else 0]) + piece)
                if at >= length:
                    break
        elif words[0] == "datagram":
            lane, length = int(words[1]), int(words[2])
            channels[17].send(bytes([lane]) + pattern(length, lane))
        elif words[0] == "close-channel":
            channels[int(words[1])].close()
        elif words[0] == "goodbye":
            channels[0].send(varint(4) + varint(0) + b"done")
    await asyncio.sleep(0.2)
    await sctp.stop()
    await dtls.stop()
    await ice.stop()


asyncio.run(main())
