// SOCKS5 client side (RFC 1928, no authentication) and the flow handlers.
package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"time"

	"gvisor.dev/gvisor/pkg/tcpip/adapters/gonet"
	"gvisor.dev/gvisor/pkg/tcpip/stack"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
	"gvisor.dev/gvisor/pkg/tcpip/transport/udp"
	"gvisor.dev/gvisor/pkg/waiter"
)

const (
	handshakeTimeout = 10 * time.Second
	udpIdleTimeout   = 60 * time.Second
	cmdConnect       = 1
	cmdUDPAssociate  = 3
)

type proxier struct {
	stack     *stack.Stack
	proxyAddr string
}

// appendAddr appends ATYP, address and port for host:port (an IP literal).
func appendAddr(b []byte, hostport string) ([]byte, error) {
	host, portText, err := net.SplitHostPort(hostport)
	if err != nil {
		return nil, err
	}
	port, err := strconv.ParseUint(portText, 10, 16)
	if err != nil {
		return nil, err
	}
	ip := net.ParseIP(host)
	if ip == nil {
		return nil, fmt.Errorf("not an IP address: %q", host)
	}
	if ip4 := ip.To4(); ip4 != nil {
		b = append(append(b, 1), ip4...)
	} else {
		b = append(append(b, 4), ip.To16()...)
	}
	return binary.BigEndian.AppendUint16(b, uint16(port)), nil
}

// readAddr reads ATYP, address and port from r.
func readAddr(r io.Reader) (*net.UDPAddr, error) {
	var atyp [1]byte
	if _, err := io.ReadFull(r, atyp[:]); err != nil {
		return nil, err
	}
	var host []byte
	switch atyp[0] {
	case 1:
		host = make([]byte, 4)
	case 4:
		host = make([]byte, 16)
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return nil, err
		}
		host = make([]byte, n[0])
	default:
		return nil, fmt.Errorf("socks address type %d", atyp[0])
	}
	if _, err := io.ReadFull(r, host); err != nil {
		return nil, err
	}
	var port [2]byte
	if _, err := io.ReadFull(r, port[:]); err != nil {
		return nil, err
	}
	addr := &net.UDPAddr{Port: int(binary.BigEndian.Uint16(port[:]))}
	if atyp[0] == 3 {
		ips, err := net.LookupIP(string(host))
		if err != nil || len(ips) == 0 {
			return nil, fmt.Errorf("socks bound host %q: %v", host, err)
		}
		addr.IP = ips[0]
	} else {
		addr.IP = net.IP(host)
	}
	return addr, nil
}

// request opens a connection to the proxy and sends one command; it returns
// the connection and the bound address of the reply.
func (p *proxier) request(cmd byte, target string) (*net.TCPConn, *net.UDPAddr, error) {
	c, err := net.DialTimeout("tcp", p.proxyAddr, handshakeTimeout)
	if err != nil {
		return nil, nil, err
	}
	conn := c.(*net.TCPConn)
	fail := func(err error) (*net.TCPConn, *net.UDPAddr, error) {
		conn.Close()
		return nil, nil, err
	}
	conn.SetDeadline(time.Now().Add(handshakeTimeout))
	if _, err := conn.Write([]byte{5, 1, 0}); err != nil {
		return fail(err)
	}
	var method [2]byte
	if _, err := io.ReadFull(conn, method[:]); err != nil {
		return fail(err)
	}
	if method[0] != 5 || method[1] != 0 {
		return fail(fmt.Errorf("socks method refused: % x", method))
	}
	req, err := appendAddr([]byte{5, cmd, 0}, target)
	if err != nil {
		return fail(err)
	}
	if _, err := conn.Write(req); err != nil {
		return fail(err)
	}
	var head [3]byte
	if _, err := io.ReadFull(conn, head[:]); err != nil {
		return fail(err)
	}
	if head[0] != 5 || head[1] != 0 {
		return fail(fmt.Errorf("socks request refused: reply %d", head[1]))
	}
	bound, err := readAddr(conn)
	if err != nil {
		return fail(err)
	}
	conn.SetDeadline(time.Time{})
	return conn, bound, nil
}

type halfCloser interface {
	net.Conn
	CloseWrite() error
}

// relay copies both ways, passing on each side's end of stream, until both
// directions are done.
func relay(a, b halfCloser) {
	var wg sync.WaitGroup
	wg.Add(2)
	pipe := func(dst, src halfCloser) {
		defer wg.Done()
		io.Copy(dst, src)
		dst.CloseWrite()
	}
	go pipe(a, b)
	go pipe(b, a)
	wg.Wait()
	a.Close()
	b.Close()
}

// handleTCP runs in a goroutine of its own per new connection. The SOCKS
// CONNECT is made before the handshake completes, so a refused target is
// answered with a reset.
func (p *proxier) handleTCP(r *tcp.ForwarderRequest) {
	id := r.ID()
	target := endpointAddr(id.LocalAddress, id.LocalPort)
	upstream, _, err := p.request(cmdConnect, target)
	if err != nil {
		logf("tcp %s: %v", target, err)
		r.Complete(true)
		return
	}
	var wq waiter.Queue
	ep, terr := r.CreateEndpoint(&wq)
	if terr != nil {
		logf("tcp %s: endpoint: %v", target, terr)
		r.Complete(true)
		upstream.Close()
		return
	}
	r.Complete(false)
	relay(gonet.NewTCPConn(&wq, ep), upstream)
}

// handleUDP runs inside the stack's packet delivery: it only creates the
// flow's endpoint (which takes the first datagram) and leaves the rest to a
// goroutine.
func (p *proxier) handleUDP(r *udp.ForwarderRequest) {
	id := r.ID()
	var wq waiter.Queue
	ep, terr := r.CreateEndpoint(&wq)
	if terr != nil {
		logf("udp %s: endpoint: %v", endpointAddr(id.LocalAddress, id.LocalPort), terr)
		return
	}
	conn := gonet.NewUDPConn(p.stack, &wq, ep)
	go p.udpFlow(conn, endpointAddr(id.LocalAddress, id.LocalPort))
}

// udpFlow carries one UDP flow through a UDP ASSOCIATE until it is idle or
// the proxy ends the association.
func (p *proxier) udpFlow(local *gonet.UDPConn, target string) {
	defer local.Close()
	control, bound, err := p.request(cmdUDPAssociate, "0.0.0.0:0")
	if err != nil {
		logf("udp %s: %v", target, err)
		return
	}
	defer control.Close()
	if bound.IP.IsUnspecified() {
		bound.IP = control.RemoteAddr().(*net.TCPAddr).IP
	}
	relayConn, err := net.DialUDP("udp", nil, bound)
	if err != nil {
		logf("udp %s: relay %v: %v", target, bound, err)
		return
	}
	defer relayConn.Close()
	header, err := appendAddr([]byte{0, 0, 0}, target)
	if err != nil {
		logf("udp %s: %v", target, err)
		return
	}

	done := make(chan struct{})
	var once sync.Once
	stop := func() { once.Do(func() { close(done) }) }
	go func() { // the association ends with its control connection
		io.Copy(io.Discard, control)
		stop()
	}()
	go func() { // from the proxy back to the flow
		defer stop()
		buf := make([]byte, 65535)
		for {
			relayConn.SetReadDeadline(time.Now().Add(udpIdleTimeout))
			n, err := relayConn.Read(buf)
			if err != nil {
				return
			}
			payload, err := unwrapUDP(buf[:n])
			if err != nil {
				continue
			}
			if _, err := local.Write(payload); err != nil {
				return
			}
		}
	}()
	go func() { // from the flow to the proxy
		defer stop()
		buf := make([]byte, 65535)
		for {
			local.SetReadDeadline(time.Now().Add(udpIdleTimeout))
			n, err := local.Read(buf)
			if err != nil {
				return
			}
			if _, err := relayConn.Write(append(header[:len(header):len(header)], buf[:n]...)); err != nil {
				return
			}
		}
	}()
	<-done
}

// unwrapUDP strips the SOCKS5 UDP request header; fragments are dropped.
func unwrapUDP(b []byte) ([]byte, error) {
	if len(b) < 4 || b[0] != 0 || b[1] != 0 {
		return nil, errors.New("short or malformed datagram")
	}
	if b[2] != 0 {
		return nil, errors.New("fragmented datagram")
	}
	r := &sliceReader{b: b[3:]}
	if _, err := readAddr(r); err != nil {
		return nil, err
	}
	return r.b, nil
}

type sliceReader struct{ b []byte }

func (r *sliceReader) Read(p []byte) (int, error) {
	if len(r.b) == 0 {
		return 0, io.EOF
	}
	n := copy(p, r.b)
	r.b = r.b[n:]
	return n, nil
}
