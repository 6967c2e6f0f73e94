// Command tun2socks-gvisor is the test suite's tun2socks: it terminates the
// TCP and UDP flows of a TUN device in the gVisor network stack and carries
// each through a SOCKS5 proxy without authentication (CONNECT for TCP, UDP
// ASSOCIATE for UDP). It takes the arguments the daemon passes:
//
//	tun2socks-gvisor -device fd://3|tun://NAME -proxy socks5://HOST:PORT
//
// and runs until SIGTERM or SIGINT.
package main

import (
	"flag"
	"fmt"
	"net"
	"net/url"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"

	"golang.org/x/sys/unix"
	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/header"
	"gvisor.dev/gvisor/pkg/tcpip/link/fdbased"
	"gvisor.dev/gvisor/pkg/tcpip/link/tun"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv4"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv6"
	"gvisor.dev/gvisor/pkg/tcpip/stack"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
	"gvisor.dev/gvisor/pkg/tcpip/transport/udp"
)

const nicID tcpip.NICID = 1

func logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tun2socks-gvisor: "+format+"\n", args...)
}

func fatalf(format string, args ...interface{}) {
	logf(format, args...)
	os.Exit(1)
}

// openDevice returns the TUN descriptor named by fd://N or tun://NAME.
func openDevice(target string) (int, error) {
	switch {
	case strings.HasPrefix(target, "fd://"):
		fd, err := strconv.Atoi(strings.TrimPrefix(target, "fd://"))
		if err != nil || fd < 0 {
			return -1, fmt.Errorf("bad descriptor in %q", target)
		}
		if _, err := unix.FcntlInt(uintptr(fd), unix.F_GETFD, 0); err != nil {
			return -1, fmt.Errorf("descriptor %d: %v", fd, err)
		}
		return fd, nil
	case strings.HasPrefix(target, "tun://"):
		name := strings.TrimPrefix(target, "tun://")
		if name == "" {
			return -1, fmt.Errorf("missing interface name in %q", target)
		}
		return tun.Open(name)
	}
	return -1, fmt.Errorf("unsupported device %q", target)
}

// parseProxy returns host:port of a socks5:// URL.
func parseProxy(raw string) (string, error) {
	u, err := url.Parse(raw)
	if err != nil {
		return "", err
	}
	if u.Scheme != "socks5" || u.Host == "" || u.Port() == "" || u.User != nil ||
		(u.Path != "" && u.Path != "/") {
		return "", fmt.Errorf("unsupported proxy %q", raw)
	}
	return u.Host, nil
}

func main() {
	device := flag.String("device", "", "fd://N or tun://NAME")
	proxy := flag.String("proxy", "", "socks5://HOST:PORT")
	mtu := flag.Uint("mtu", 1500, "MTU of the TUN device")
	flag.Parse()
	if flag.NArg() != 0 {
		fatalf("unexpected arguments: %q", flag.Args())
	}
	proxyAddr, err := parseProxy(*proxy)
	if err != nil {
		fatalf("%v", err)
	}
	fd, err := openDevice(*device)
	if err != nil {
		fatalf("%v", err)
	}

	s := stack.New(stack.Options{
		NetworkProtocols:   []stack.NetworkProtocolFactory{ipv4.NewProtocol, ipv6.NewProtocol},
		TransportProtocols: []stack.TransportProtocolFactory{tcp.NewProtocol, udp.NewProtocol},
	})
	linkEP, err := fdbased.New(&fdbased.Options{
		FDs: []int{fd},
		MTU: uint32(*mtu),
		ClosedFunc: func(e tcpip.Error) {
			fatalf("device closed: %v", e)
		},
	})
	if err != nil {
		fatalf("link endpoint: %v", err)
	}
	if e := s.CreateNIC(nicID, linkEP); e != nil {
		fatalf("create NIC: %v", e)
	}
	// Accept every destination address and answer from it.
	if e := s.SetPromiscuousMode(nicID, true); e != nil {
		fatalf("promiscuous mode: %v", e)
	}
	if e := s.SetSpoofing(nicID, true); e != nil {
		fatalf("spoofing: %v", e)
	}
	s.SetRouteTable([]tcpip.Route{
		{Destination: header.IPv4EmptySubnet, NIC: nicID},
		{Destination: header.IPv6EmptySubnet, NIC: nicID},
	})
	sack := tcpip.TCPSACKEnabled(true)
	s.SetTransportProtocolOption(tcp.ProtocolNumber, &sack)

	p := &proxier{stack: s, proxyAddr: proxyAddr}
	tcpForwarder := tcp.NewForwarder(s, 0, 1024, p.handleTCP)
	s.SetTransportProtocolHandler(tcp.ProtocolNumber, tcpForwarder.HandlePacket)
	udpForwarder := udp.NewForwarder(s, p.handleUDP)
	s.SetTransportProtocolHandler(udp.ProtocolNumber, udpForwarder.HandlePacket)

	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	<-sigs
	os.Exit(0)
}

// endpointAddr is the host:port text of a stack address and port.
func endpointAddr(addr tcpip.Address, port uint16) string {
	return net.JoinHostPort(net.IP([]byte(addr)).String(), strconv.Itoa(int(port)))
}
