// An independent qx/1 session peer on quic-go, over QUIC (ALPN "qx/1") or WebTransport on /qx
// (ALPN "h3", draft-02), as client or server. It runs a fixed script once admitted and prints
// what it sees, one line each, for the test to check:
//   - client: HELLO with the token it is given; prints "WELCOME <client id>".
//   - server: reads HELLO, checks the versions, opens the token with the token key
//     (XChaCha20-Poly1305) and prints "HELLO <version> <game> <rpc> <schema> <client id> <user>",
//     then answers WELCOME.
//   - then: reliable messages "go-2-0", "go-2-1", "go-2-2" on lane 2, "go-15-0" on lane 15 and a
//     200000-byte message (byte i = i*13) on lane 7, each lane its own unidirectional stream;
//     datagrams "go-u4" on lane 4, an empty one on lane 9 and one on lane 16 (to be dropped);
//     QUALITY with loss 5000000; a PING. PINGs are answered with PONG.
//   - prints "REL <lane> <text>", "UNR <lane> <text>", "PONG", "PING", "QUALITY <loss> <rtt> <rate>".
//   - once "end" came on a reliable lane and its PONG is back: GOODBYE with its code (client 0
//     "go client done", server 264 "go server done"), waits for the other side to close, "DONE".
//   - a GOODBYE from the other side prints "GOODBYE <code> <reason>", a QUIC application close
//     "CLOSED <code> <reason>", a WebTransport close capsule "CLOSE-SESSION <code> <reason>"; each
//     ends the peer. A server refusing HELLO sends GOODBYE and prints "REFUSED <code> <reason>".
//   - with "badlane" as the last argument it opens a lane stream for lane 16 after admission.
//
// Usage:
//
//	qxpeer client quic|wt <port> <token hex> <game> <rpc hex> <schema hex> [badlane]
//	qxpeer server quic|wt <token key hex> <protocol id hex> <unix now> <game> <rpc hex> <schema hex> [badlane]
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"golang.org/x/crypto/chacha20poly1305"
)

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, a ...interface{}) {
	out.Lock()
	fmt.Fprintf(out.w, format+"\n", a...)
	out.w.Flush()
	out.Unlock()
}

func varint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(quicvarint.NewWriter(&buf), v)
	return append(b, buf.Bytes()...)
}

// One qx/1 session over either carrier.
type session struct {
	conn      quic.Connection
	wt        bool
	server    bool
	ctrl      io.Writer
	ctrlMu    sync.Mutex
	lanes     map[uint64]io.WriteCloser
	lanesMu   sync.Mutex
	admitted  chan struct{}
	admitOnce sync.Once
	endSeen   chan struct{}
	endOnce   sync.Once
	pongSeen  chan struct{}
	pongOnce  sync.Once
	done      chan struct{}
	doneOnce  sync.Once
	readers   sync.WaitGroup // the control stream and capsule readers, so that their last lines are out
	badLane   bool
	// server: what HELLO must carry
	game              uint32
	rpc, schema       uint64
	tokenKey          []byte
	protocol, unixNow uint64
}

func newSession(conn quic.Connection, wt, server, badLane bool) *session {
	return &session{conn: conn, wt: wt, server: server, badLane: badLane, lanes: map[uint64]io.WriteCloser{},
		admitted: make(chan struct{}), endSeen: make(chan struct{}), pongSeen: make(chan struct{}),
		done: make(chan struct{})}
}

func (s *session) record(t uint64, payload []byte) {
	b := varint(varint(nil, t), uint64(len(payload)))
	s.ctrlMu.Lock()
	s.ctrl.Write(append(b, payload...))
	s.ctrlMu.Unlock()
}

func (s *session) openUni() (io.WriteCloser, error) {
	u, err := s.conn.OpenUniStreamSync(context.Background())
	if err != nil {
		return nil, err
	}
	if s.wt {
		u.Write(varint(varint(nil, 0x54), 0))
	}
	return u, nil
}

func (s *session) sendReliable(lane uint64, msg []byte) {
	s.lanesMu.Lock()
	defer s.lanesMu.Unlock()
	w, ok := s.lanes[lane]
	if !ok {
		var err error
		if w, err = s.openUni(); err != nil {
			say("ERROR open lane %v", err)
			return
		}
		w.Write(varint(nil, lane))
		s.lanes[lane] = w
	}
	w.Write(append(varint(nil, uint64(len(msg))), msg...))
}

func (s *session) sendDatagram(b []byte) {
	if s.wt {
		b = append(varint(nil, 0), b...) // the quarter stream id of the CONNECT stream 0
	}
	if err := s.conn.SendMessage(b); err != nil {
		say("ERROR datagram %v", err)
	}
}

func (s *session) finish() { s.doneOnce.Do(func() { close(s.done) }) }

// One varint type, varint length record (control records and capsules alike).
func readRecord(br *bufio.Reader) (uint64, []byte, error) {
	t, err := quicvarint.Read(br)
	if err != nil {
		return 0, nil, err
	}
	l, err := quicvarint.Read(br)
	if err != nil {
		return 0, nil, err
	}
	if l > 1<<20 {
		return 0, nil, fmt.Errorf("record of %d bytes", l)
	}
	p := make([]byte, l)
	if _, err := io.ReadFull(br, p); err != nil {
		return 0, nil, err
	}
	return t, p, nil
}

// The control stream: records until the stream or the session ends.
func (s *session) readControl(r io.Reader) {
	defer s.readers.Done()
	br := bufio.NewReader(r)
	for {
		t, p, err := readRecord(br)
		if err != nil {
			if ae, ok := err.(*quic.ApplicationError); ok {
				say("CLOSED %d %s", ae.ErrorCode, ae.ErrorMessage)
			} else if err != io.EOF {
				say("CLOSED-OTHER %T %v", err, err)
			}
			s.finish()
			return
		}
		switch t {
		case 1:
			s.onHello(p)
		case 2:
			if s.server || len(p) != 8 {
				say("ERROR bad WELCOME")
				continue
			}
			say("WELCOME %d", binary.LittleEndian.Uint64(p))
			s.admitOnce.Do(func() { close(s.admitted) })
		case 3:
			pr := bytes.NewReader(p)
			loss, e1 := quicvarint.Read(pr)
			rtt, e2 := quicvarint.Read(pr)
			rate, e3 := quicvarint.Read(pr)
			if e1 != nil || e2 != nil || e3 != nil || pr.Len() != 0 {
				say("ERROR bad QUALITY")
				continue
			}
			say("QUALITY %d %d %d", loss, rtt, rate)
		case 4:
			pr := bytes.NewReader(p)
			code, err := quicvarint.Read(pr)
			if err != nil {
				say("ERROR bad GOODBYE")
				continue
			}
			say("GOODBYE %d %s", code, string(p[len(p)-pr.Len():]))
			s.finish()
		case 5:
			if len(p) == 8 {
				say("PING")
				s.record(6, p)
			}
		case 6:
			if len(p) == 8 {
				sent := time.Unix(0, int64(binary.LittleEndian.Uint64(p))*1000)
				if time.Since(sent) >= 0 {
					say("PONG")
					s.pongOnce.Do(func() { close(s.pongSeen) })
				}
			}
		}
	}
}

func (s *session) onHello(p []byte) {
	if !s.server {
		say("ERROR HELLO at a client")
		return
	}
	goodbye := func(code uint64, reason string) {
		s.record(4, append(varint(nil, code), []byte(reason)...))
		say("REFUSED %d %s", code, reason)
	}
	if len(p) < 24 {
		goodbye(262, "malformed HELLO")
		return
	}
	be := binary.BigEndian
	version, game := be.Uint32(p[0:]), be.Uint32(p[4:])
	rpc := uint64(be.Uint32(p[8:]))<<32 | uint64(be.Uint32(p[12:]))
	schema := uint64(be.Uint32(p[16:]))<<32 | uint64(be.Uint32(p[20:]))
	pr := bytes.NewReader(p[24:])
	n, err := quicvarint.Read(pr)
	if err != nil || uint64(pr.Len()) != n {
		goodbye(262, "malformed HELLO")
		return
	}
	tok := p[len(p)-int(n):]
	if version != 1 || game != s.game || rpc != s.rpc || schema != s.schema {
		goodbye(257, "version mismatch")
		return
	}
	if len(tok) != 164 || string(tok[:4]) != "QXT2" || binary.LittleEndian.Uint64(tok[4:]) != s.protocol {
		goodbye(258, "invalid connect token")
		return
	}
	aead, _ := chacha20poly1305.NewX(s.tokenKey)
	plain, err := aead.Open(nil, tok[20:44], tok[44:164], tok[0:20])
	if err != nil {
		goodbye(258, "invalid connect token")
		return
	}
	if binary.LittleEndian.Uint64(tok[12:]) <= s.unixNow {
		goodbye(259, "connect token expired")
		return
	}
	id := binary.LittleEndian.Uint64(plain)
	say("HELLO %d %d %x %x %d %s", version, game, rpc, schema, id, strings.TrimRight(string(plain[8:72]), "\x00"))
	welcome := make([]byte, 8)
	binary.LittleEndian.PutUint64(welcome, id)
	s.record(2, welcome)
	s.admitOnce.Do(func() { close(s.admitted) })
}

// A lane stream: the lane, then length-prefixed messages.
func (s *session) readLane(r io.Reader) {
	br := bufio.NewReader(r)
	lane, err := quicvarint.Read(br)
	if err != nil {
		return
	}
	for {
		l, err := quicvarint.Read(br)
		if err != nil {
			return
		}
		p := make([]byte, l)
		if _, err := io.ReadFull(br, p); err != nil {
			return
		}
		if l > 64 {
			ok := true
			for i := range p {
				ok = ok && p[i] == byte(i*7)
			}
			say("REL %d big %d %v", lane, l, ok)
			continue
		}
		say("REL %d %s", lane, string(p))
		if string(p) == "end" {
			s.endOnce.Do(func() { close(s.endSeen) })
		}
	}
}

func (s *session) readDatagrams() {
	for {
		m, err := s.conn.ReceiveMessage()
		if err != nil {
			return
		}
		if s.wt {
			r := bytes.NewReader(m)
			if q, err := quicvarint.Read(r); err != nil || q != 0 {
				continue
			}
			m = m[len(m)-r.Len():]
		}
		if len(m) == 0 {
			continue
		}
		say("UNR %d %s", m[0], string(m[1:]))
	}
}

// The script once admitted; returns when the session is over.
func (s *session) run() {
	select {
	case <-s.admitted:
	case <-s.done:
		s.waitReaders()
		return
	case <-s.conn.Context().Done():
		s.waitReaders()
		return
	}
	for i := 0; i < 3; i++ {
		s.sendReliable(2, []byte(fmt.Sprintf("go-2-%d", i)))
	}
	s.sendReliable(15, []byte("go-15-0"))
	big := make([]byte, 200000)
	for i := range big {
		big[i] = byte(i * 13)
	}
	s.sendReliable(7, big)
	s.sendDatagram([]byte("\x04go-u4"))
	s.sendDatagram([]byte{9})
	s.sendDatagram([]byte("\x10go-u16"))
	s.record(3, varint(varint(varint(nil, 5000000), 1234), 5678))
	ping := make([]byte, 8)
	binary.LittleEndian.PutUint64(ping, uint64(time.Now().UnixNano()/1000))
	s.record(5, ping)
	if s.badLane {
		if u, err := s.openUni(); err == nil {
			u.Write(varint(nil, 16))
		}
	}
	finished := func() bool {
		select {
		case <-s.done:
			return true
		case <-s.conn.Context().Done():
			return true
		default:
			return false
		}
	}
	for !finished() {
		select {
		case <-s.endSeen:
		case <-s.done:
			continue
		case <-s.conn.Context().Done():
			continue
		}
		select {
		case <-s.pongSeen:
		case <-s.done:
			continue
		case <-s.conn.Context().Done():
			continue
		}
		if s.server {
			s.record(4, append(varint(nil, 264), []byte("go server done")...))
		} else {
			s.record(4, append(varint(nil, 0), []byte("go client done")...))
		}
		// The other side closes its carrier on GOODBYE. Through a lossy link on a loaded machine the
		// close may take several retransmissions to arrive.
		select {
		case <-s.conn.Context().Done():
		case <-time.After(15 * time.Second):
			say("ERROR no close after GOODBYE")
		}
		break
	}
	s.waitReaders()
	say("DONE")
}

// Lets the readers print how the session ended before the peer exits.
func (s *session) waitReaders() {
	ended := make(chan struct{})
	go func() { s.readers.Wait(); close(ended) }()
	select {
	case <-ended:
	case <-time.After(time.Second):
	}
}

// Over plain QUIC: the control stream, every lane stream the other side opens, and datagrams.
func (s *session) startQuic(ctrl quic.Stream) {
	s.ctrl = ctrl
	s.readers.Add(1)
	go s.readControl(ctrl)
	go func() {
		for {
			u, err := s.conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			go s.readLane(u)
		}
	}()
	go s.readDatagrams()
}

func hexArg(a string) []byte {
	b, err := hex.DecodeString(a)
	if err != nil {
		say("ERROR hex %v", err)
		os.Exit(2)
	}
	return b
}

func client(wt bool, port string, token []byte, game uint32, rpc, schema uint64, badLane bool) {
	hello := make([]byte, 24)
	be := binary.BigEndian
	be.PutUint32(hello[0:], 1)
	be.PutUint32(hello[4:], game)
	be.PutUint32(hello[8:], uint32(rpc>>32))
	be.PutUint32(hello[12:], uint32(rpc))
	be.PutUint32(hello[16:], uint32(schema>>32))
	be.PutUint32(hello[20:], uint32(schema))
	hello = append(varint(hello, uint64(len(token))), token...)
	if !wt {
		conn, err := quic.DialAddr("127.0.0.1:"+port,
			&tls.Config{InsecureSkipVerify: true, NextProtos: []string{"qx/1"}, ServerName: "localhost"},
			&quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second})
		if err != nil {
			say("ERROR %v", err)
			os.Exit(1)
		}
		s := newSession(conn, false, false, badLane)
		ctrl, err := conn.OpenStreamSync(context.Background())
		if err != nil || ctrl.StreamID() != 0 {
			say("ERROR control stream")
			os.Exit(1)
		}
		s.startQuic(ctrl)
		s.record(1, hello)
		s.run()
		conn.CloseWithError(0, "")
		return
	}
	var s *session
	ready := make(chan struct{})
	rt := &http3.RoundTripper{
		TLSClientConfig:    &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "localhost"},
		EnableDatagrams:    true,
		QuicConfig:         &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 16, MaxIdleTimeout: 10 * time.Second},
		AdditionalSettings: map[uint64]uint64{0x2b603742: 1},
	}
	rt.UniStreamHijacker = func(st http3.StreamType, conn quic.Connection, str quic.ReceiveStream, err error) bool {
		if st != 0x54 {
			return false
		}
		go func() {
			br := bufio.NewReader(str)
			if sid, err := quicvarint.Read(br); err != nil || sid != 0 {
				return
			}
			<-ready
			s.readLane(br)
		}()
		return true
	}
	pr, pw := io.Pipe()
	req, _ := http.NewRequest(http.MethodConnect, "https://localhost:"+port+"/qx", pr)
	req.Proto = "webtransport"
	req.Header.Set("sec-webtransport-http3-draft02", "1")
	resp, err := rt.RoundTrip(req)
	if err != nil {
		say("ERROR %v", err)
		os.Exit(1)
	}
	say("STATUS %d", resp.StatusCode)
	if resp.StatusCode != 200 {
		os.Exit(1)
	}
	conn := resp.Body.(http3.Hijacker).StreamCreator().(quic.Connection)
	s = newSession(conn, true, false, badLane)
	s.readers.Add(1)
	go func() {
		defer s.readers.Done()
		// The CONNECT stream's capsules: a CLOSE_WEBTRANSPORT_SESSION ends the session.
		br := bufio.NewReader(resp.Body)
		for {
			t, p, err := readRecord(br)
			if err != nil {
				return
			}
			if t == 0x2843 && len(p) >= 4 {
				say("CLOSE-SESSION %d %s", binary.BigEndian.Uint32(p), string(p[4:]))
				s.finish()
			}
		}
	}()
	ctrl, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		say("ERROR control stream %v", err)
		os.Exit(1)
	}
	ctrl.Write(varint(varint(nil, 0x41), 0))
	s.ctrl = ctrl
	close(ready)
	s.readers.Add(1)
	go s.readControl(ctrl)
	go s.readDatagrams()
	s.record(1, hello)
	s.run()
	pw.Close()
	conn.CloseWithError(256, "")
	rt.Close()
}

func selfSigned() (tls.Certificate, []byte) {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "localhost"},
		DNSNames: []string{"localhost"}, NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(48 * time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		say("ERROR cert %v", err)
		os.Exit(1)
	}
	d := sha256.Sum256(der)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, d[:]
}

func server(wt bool, s0 session, badLane bool) {
	cert, digest := selfSigned()
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		say("ERROR %v", err)
		os.Exit(1)
	}
	configure := func(s *session) {
		s.game, s.rpc, s.schema = s0.game, s0.rpc, s0.schema
		s.tokenKey, s.protocol, s.unixNow = s0.tokenKey, s0.protocol, s0.unixNow
	}
	port := pc.LocalAddr().(*net.UDPAddr).Port
	if !wt {
		ln, err := quic.Listen(pc, &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"qx/1"}},
			&quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second})
		if err != nil {
			say("ERROR %v", err)
			os.Exit(1)
		}
		say("READY %d %x", port, digest)
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		s := newSession(conn, false, true, badLane)
		configure(s)
		ctrl, err := conn.AcceptStream(context.Background())
		if err != nil || ctrl.StreamID() != 0 {
			say("ERROR control stream")
			return
		}
		s.startQuic(ctrl)
		s.run()
		conn.CloseWithError(264, "")
		return
	}
	var mu sync.Mutex
	sessions := map[quic.Connection]*session{}
	get := func(conn quic.Connection) *session {
		mu.Lock()
		defer mu.Unlock()
		s, ok := sessions[conn]
		if !ok {
			s = newSession(conn, true, true, badLane)
			configure(s)
			sessions[conn] = s
		}
		return s
	}
	srv := &http3.Server{
		TLSConfig:          &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}},
		EnableDatagrams:    true,
		AdditionalSettings: map[uint64]uint64{0x08: 1, 0x2b603742: 1},
		QuicConfig:         &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second},
	}
	srv.Handler = http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodConnect || r.URL.Path != "/qx" {
			w.WriteHeader(404)
			return
		}
		say("CONNECT %s %s", r.Proto, r.URL.Path)
		w.Header().Set("sec-webtransport-http3-draft", "draft02")
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		conn := w.(http3.Hijacker).StreamCreator().(quic.Connection)
		s := get(conn)
		go s.readDatagrams()
		go func() { io.Copy(io.Discard, r.Body) }()
		s.run()
		conn.CloseWithError(256, "")
		srv.Close()
	})
	srv.StreamHijacker = func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
		if err != nil || ft != 0x41 {
			return false, err
		}
		br := bufio.NewReader(str)
		if sid, err := quicvarint.Read(br); err != nil || sid != 0 {
			return false, err
		}
		s := get(conn)
		s.ctrl = str
		s.readers.Add(1)
		go s.readControl(br)
		return true, nil
	}
	srv.UniStreamHijacker = func(st http3.StreamType, conn quic.Connection, str quic.ReceiveStream, err error) bool {
		if st != 0x54 {
			return false
		}
		go func() {
			br := bufio.NewReader(str)
			if sid, err := quicvarint.Read(br); err != nil || sid != 0 {
				return
			}
			get(conn).readLane(br)
		}()
		return true
	}
	say("READY %d %x", port, digest)
	srv.Serve(pc)
}

func main() {
	if len(os.Args) < 4 {
		say("usage: qxpeer client|server quic|wt ...")
		os.Exit(2)
	}
	wt := os.Args[2] == "wt"
	badLane := os.Args[len(os.Args)-1] == "badlane"
	num := func(a string, base int) uint64 {
		v, err := strconv.ParseUint(a, base, 64)
		if err != nil {
			say("ERROR number %s", a)
			os.Exit(2)
		}
		return v
	}
	if os.Args[1] == "client" {
		client(wt, os.Args[3], hexArg(os.Args[4]), uint32(num(os.Args[5], 10)), num(os.Args[6], 16),
			num(os.Args[7], 16), badLane)
		return
	}
	s := session{tokenKey: hexArg(os.Args[3]), protocol: num(os.Args[4], 16), unixNow: num(os.Args[5], 10),
		game: uint32(num(os.Args[6], 10)), rpc: num(os.Args[7], 16), schema: num(os.Args[8], 16)}
	server(wt, s, badLane)
}
