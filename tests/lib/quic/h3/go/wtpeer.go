// A WebTransport (draft-02) server on quic-go's HTTP/3, the outside peer of the HTTP/3 tests.
// It accepts an extended CONNECT to /qx, echoes each bidirectional WebTransport stream, answers
// each unidirectional one on a new unidirectional stream, echoes datagrams with the quarter
// stream id, opens one bidirectional stream of its own, and prints the CLOSE capsule it gets.
// As a client it opens a session on a server, sends a stream each way, a datagram, echoes the
// server's streams and ends with a CLOSE capsule.
// Usage: wtpeer <port> <cert.pem> <key.pem> | wtpeer client <port>
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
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

var sessions = struct {
	sync.Mutex
	conns map[quic.Connection]bool
}{conns: map[quic.Connection]bool{}}

func varint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(quicvarint.NewWriter(&buf), v)
	return append(b, buf.Bytes()...)
}

func preface(kind uint64, sid uint64) []byte { return varint(varint(nil, kind), sid) }

func handler(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodGet && r.URL.Path == "/big" {
		// n bytes of the pattern byte(i * 7), in 64 KiB writes.
		n, _ := strconv.Atoi(r.URL.Query().Get("n"))
		buf := make([]byte, 65536)
		for sent := 0; sent < n; sent += len(buf) {
			k := len(buf)
			if n-sent < k {
				k = n - sent
			}
			for i := 0; i < k; i++ {
				buf[i] = byte((sent + i) * 7)
			}
			if _, err := w.Write(buf[:k]); err != nil {
				return
			}
		}
		return
	}
	if r.Method != http.MethodConnect || r.URL.Path != "/qx" {
		w.WriteHeader(404)
		return
	}
	say("CONNECT %s %s", r.Proto, r.URL.Path)
	w.Header().Set("sec-webtransport-http3-draft", "draft02")
	w.WriteHeader(200)
	w.(http.Flusher).Flush()
	conn := w.(http3.Hijacker).StreamCreator().(quic.Connection)
	sessions.Lock()
	sessions.conns[conn] = true
	sessions.Unlock()
	go datagrams(conn)
	if str, err := conn.OpenStream(); err == nil {
		str.Write(append(preface(0x41, 0), []byte("hello from go")...))
		str.Close()
		go func() {
			b, _ := io.ReadAll(str)
			say("BIDI-REPLY %s", string(b))
		}()
	}
	// Capsules arrive as the request body.
	br := bufio.NewReader(r.Body)
	for {
		t, err := quicvarint.Read(br)
		if err != nil {
			say("BODY-END")
			return
		}
		l, err := quicvarint.Read(br)
		if err != nil {
			return
		}
		p := make([]byte, l)
		if _, err := io.ReadFull(br, p); err != nil {
			return
		}
		switch t {
		case 0x2843:
			say("CLOSE %d %s", binary.BigEndian.Uint32(p[:4]), string(p[4:]))
			return
		default:
			say("CAPSULE %x %d", t, l)
		}
	}
}

func datagrams(conn quic.Connection) {
	for {
		m, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		r := quicvarint.NewReader(bytesReader(m))
		q, err := quicvarint.Read(r)
		if err != nil || q != 0 {
			continue
		}
		n := quicvarint.Len(q)
		say("DATAGRAM %s", string(m[n:]))
		conn.SendMessage(append(varint(nil, 0), append([]byte("dg:"), m[n:]...)...))
	}
}

type byteReader struct {
	b []byte
	i int
}

func (r *byteReader) ReadByte() (byte, error) {
	if r.i >= len(r.b) {
		return 0, io.EOF
	}
	r.i++
	return r.b[r.i-1], nil
}
func (r *byteReader) Read(p []byte) (int, error) {
	if r.i >= len(r.b) {
		return 0, io.EOF
	}
	n := copy(p, r.b[r.i:])
	r.i += n
	return n, nil
}
func bytesReader(b []byte) *byteReader { return &byteReader{b: b} }

func client(port string) {
	rt := &http3.RoundTripper{
		TLSClientConfig:    &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}},
		EnableDatagrams: true,
		// The HTTP/3 client refuses server-initiated bidirectional streams unless told otherwise.
		QuicConfig:         &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 16},
		AdditionalSettings: map[uint64]uint64{0x2b603742: 1},
	}
	rt.StreamHijacker = func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
		if err != nil || ft != 0x41 {
			return false, err
		}
		sid, err := quicvarint.Read(quicvarint.NewReader(str))
		if err != nil {
			return false, err
		}
		go func() {
			b, _ := io.ReadAll(str)
			say("BIDI %d %s", sid, string(b))
			str.Write(append([]byte("echo:"), b...))
			str.Close()
		}()
		return true, nil
	}
	rt.UniStreamHijacker = func(st http3.StreamType, conn quic.Connection, str quic.ReceiveStream, err error) bool {
		if st != 0x54 {
			return false
		}
		go func() {
			sid, _ := quicvarint.Read(quicvarint.NewReader(str))
			b, _ := io.ReadAll(str)
			say("UNI %d %s", sid, string(b))
		}()
		return true
	}
	pr, pw := io.Pipe()
	req, _ := http.NewRequest(http.MethodConnect, "https://127.0.0.1:"+port+"/qx", pr)
	req.Proto = "webtransport"
	req.Header.Set("sec-webtransport-http3-draft02", "1")
	resp, err := rt.RoundTrip(req)
	if err != nil {
		say("ERROR %v", err)
		os.Exit(1)
	}
	say("STATUS %d", resp.StatusCode)
	conn := resp.Body.(http3.Hijacker).StreamCreator().(quic.Connection)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			say("DATAGRAM %s", string(m[1:]))
		}
	}()
	str, _ := conn.OpenStreamSync(context.Background())
	str.Write(append(preface(0x41, 0), []byte("go ping")...))
	str.Close()
	b, _ := io.ReadAll(str)
	say("ECHO %s", string(b))
	u, _ := conn.OpenUniStreamSync(context.Background())
	u.Write(append(preface(0x54, 0), []byte("go uni")...))
	u.Close()
	conn.SendMessage(append(varint(nil, 0), []byte("go dg")...))
	time.Sleep(300 * time.Millisecond)
	capsule := varint(varint(nil, 0x2843), 8)
	capsule = append(capsule, 0, 0, 0, 9)
	capsule = append(capsule, []byte("gone")...)
	pw.Write(capsule)
	time.Sleep(300 * time.Millisecond)
	say("DONE")
	pw.Close()
	rt.Close()
}

func main() {
	if os.Args[1] == "client" {
		client(os.Args[2])
		return
	}
	port, _ := strconv.Atoi(os.Args[1])
	cert, err := tls.LoadX509KeyPair(os.Args[2], os.Args[3])
	if err != nil {
		say("ERROR %v", err)
		os.Exit(1)
	}
	s := &http3.Server{
		Addr:            "127.0.0.1:" + strconv.Itoa(port),
		TLSConfig:       &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}},
		Handler:         http.HandlerFunc(handler),
		EnableDatagrams: true,
		// ENABLE_CONNECT_PROTOCOL and the draft-02 WebTransport setting.
		AdditionalSettings: map[uint64]uint64{0x08: 1, 0x2b603742: 1},
		QuicConfig:         &quic.Config{EnableDatagrams: true},
	}
	s.StreamHijacker = func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
		if err != nil || ft != 0x41 {
			return false, err
		}
		sid, err := quicvarint.Read(quicvarint.NewReader(str))
		if err != nil {
			return false, err
		}
		go func() {
			b, _ := io.ReadAll(str)
			say("BIDI %d %s", sid, string(b))
			str.Write(append([]byte("echo:"), b...))
			str.Close()
		}()
		return true, nil
	}
	s.UniStreamHijacker = func(st http3.StreamType, conn quic.Connection, str quic.ReceiveStream, err error) bool {
		if st != 0x54 {
			return false
		}
		go func() {
			sid, err := quicvarint.Read(quicvarint.NewReader(str))
			if err != nil {
				return
			}
			b, _ := io.ReadAll(str)
			say("UNI %d %s", sid, string(b))
			if u, err := conn.OpenUniStream(); err == nil {
				u.Write(append(preface(0x54, sid), append([]byte("uni:"), b...)...))
				u.Close()
			}
		}()
		return true
	}
	say("READY")
	if err := s.ListenAndServe(); err != nil {
		say("ERROR %v", err)
	}
}
