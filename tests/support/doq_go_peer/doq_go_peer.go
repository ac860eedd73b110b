// A DNS-over-QUIC peer on another QUIC stack than the program's, for tests
// on loopback: a server that answers A and AAAA queries, and a client that
// asks a server several questions on one connection.
//
//	doq_go_peer server -listen 127.0.0.1:0 -cert leaf.pem -key key.pem
//	    [-allow-any-id] [-close-on LABEL -close-code N -close-reason TEXT]
//	    [-idle-ms N]
//	doq_go_peer client -server HOST:PORT -ca ca.pem -name NAME [-count N]
//	    [-sni NAME]
//
// The server prints "listening HOST:PORT" once it listens, then one line per
// event: "query conn=N stream=S id=I name=Q type=T", "refused conn=N
// id=I" (a query whose Message ID is not 0: the connection is closed with
// DOQ_PROTOCOL_ERROR), "close conn=N" (closed on -close-on's first label)
// and "ended conn=N". It runs until SIGTERM or SIGINT.
// The client prints "answer stream=S id=I name=Q A=ADDRESS..." per answer
// and exits 0 when every answer came back with Message ID 0.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/miekg/dns"
)

const (
	doqNoError       = 0x0
	doqProtocolError = 0x2
)

var output sync.Mutex

func say(format string, args ...interface{}) {
	output.Lock()
	defer output.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

// One DNS message with its two-byte length, as every DoQ stream carries it.
func readMessage(r io.Reader) (*dns.Msg, error) {
	var prefix [2]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, err
	}
	body := make([]byte, binary.BigEndian.Uint16(prefix[:]))
	if _, err := io.ReadFull(r, body); err != nil {
		return nil, err
	}
	msg := new(dns.Msg)
	return msg, msg.Unpack(body)
}

func writeMessage(w io.Writer, msg *dns.Msg) error {
	body, err := msg.Pack()
	if err != nil {
		return err
	}
	framed := make([]byte, 2+len(body))
	binary.BigEndian.PutUint16(framed, uint16(len(body)))
	copy(framed[2:], body)
	_, err = w.Write(framed)
	return err
}

type serverOptions struct {
	allowAnyID  bool
	closeOn     string
	closeCode   uint64
	closeReason string
}

func answer(query *dns.Msg) *dns.Msg {
	reply := new(dns.Msg)
	reply.SetReply(query)
	if len(query.Question) != 1 {
		reply.Rcode = dns.RcodeFormatError
		return reply
	}
	q := query.Question[0]
	header := dns.RR_Header{Name: q.Name, Class: dns.ClassINET, Ttl: 300}
	switch q.Qtype {
	case dns.TypeA:
		header.Rrtype = dns.TypeA
		reply.Answer = append(reply.Answer, &dns.A{Hdr: header, A: net.ParseIP("192.0.2.53").To4()})
	case dns.TypeAAAA:
		header.Rrtype = dns.TypeAAAA
		reply.Answer = append(reply.Answer, &dns.AAAA{Hdr: header, AAAA: net.ParseIP("2001:db8::53")})
	}
	return reply
}

func serveStream(conn quic.Connection, number int, stream quic.Stream, options serverOptions) {
	defer stream.Close()
	query, err := readMessage(stream)
	if err != nil {
		stream.CancelRead(doqProtocolError)
		return
	}
	name, qtype := "", ""
	if len(query.Question) > 0 {
		name = query.Question[0].Name
		qtype = dns.TypeToString[query.Question[0].Qtype]
	}
	if query.Id != 0 && !options.allowAnyID {
		say("refused conn=%d id=%d", number, query.Id)
		conn.CloseWithError(doqProtocolError, "Message ID must be 0")
		return
	}
	say("query conn=%d stream=%d id=%d name=%s type=%s", number, stream.StreamID(), query.Id, name, qtype)
	if options.closeOn != "" && strings.HasPrefix(name, options.closeOn+".") {
		say("close conn=%d", number)
		conn.CloseWithError(quic.ApplicationErrorCode(options.closeCode), options.closeReason)
		return
	}
	if err := writeMessage(stream, answer(query)); err != nil {
		stream.CancelWrite(doqProtocolError)
	}
}

func serveConnection(conn quic.Connection, number int, options serverOptions) {
	for {
		stream, err := conn.AcceptStream(context.Background())
		if err != nil {
			say("ended conn=%d", number)
			return
		}
		go serveStream(conn, number, stream, options)
	}
}

func server(args []string) error {
	flags := flag.NewFlagSet("server", flag.ExitOnError)
	listen := flags.String("listen", "127.0.0.1:0", "address and port to listen on")
	certFile := flags.String("cert", "", "the server's certificate chain (PEM)")
	keyFile := flags.String("key", "", "the server's key (PEM)")
	allowAnyID := flags.Bool("allow-any-id", false, "answer queries whose Message ID is not 0")
	closeOn := flags.String("close-on", "", "close the connection on a query whose first label is this")
	closeCode := flags.Uint64("close-code", 0x0, "the application error code of that close")
	closeReason := flags.String("close-reason", "", "the reason text of that close")
	idleMs := flags.Int("idle-ms", 30000, "the idle timeout in milliseconds")
	flags.Parse(args)

	certificate, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		return err
	}
	tlsConfig := &tls.Config{Certificates: []tls.Certificate{certificate}, NextProtos: []string{"doq"}}
	config := &quic.Config{MaxIdleTimeout: time.Duration(*idleMs) * time.Millisecond}
	listener, err := quic.ListenAddr(*listen, tlsConfig, config)
	if err != nil {
		return err
	}
	say("listening %s", listener.Addr().String())
	options := serverOptions{*allowAnyID, *closeOn, *closeCode, *closeReason}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		listener.Close()
	}()
	for number := 1; ; number++ {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			return nil // closed by a signal
		}
		go serveConnection(conn, number, options)
	}
}

func client(args []string) error {
	flags := flag.NewFlagSet("client", flag.ExitOnError)
	serverAddress := flags.String("server", "", "the server's address and port")
	caFile := flags.String("ca", "", "the CA that issued the server's certificate (PEM)")
	sni := flags.String("sni", "", "the name sent and checked; the address is checked without one")
	name := flags.String("name", "www.example.test.", "the name asked for")
	count := flags.Int("count", 1, "questions asked side by side on one connection")
	flags.Parse(args)

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		return err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		return errors.New("no certificate in " + *caFile)
	}
	tlsConfig := &tls.Config{RootCAs: roots, NextProtos: []string{"doq"}, ServerName: *sni}
	if *sni == "" {
		host, _, _ := net.SplitHostPort(*serverAddress)
		tlsConfig.ServerName = host
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *serverAddress, tlsConfig, &quic.Config{})
	if err != nil {
		return err
	}
	defer conn.CloseWithError(doqNoError, "")

	errs := make(chan error, *count)
	for i := 0; i < *count; i++ {
		go func() {
			stream, err := conn.OpenStreamSync(ctx)
			if err != nil {
				errs <- err
				return
			}
			query := new(dns.Msg)
			query.SetQuestion(dns.Fqdn(*name), dns.TypeA)
			query.Id = 0
			if err := writeMessage(stream, query); err != nil {
				errs <- err
				return
			}
			stream.Close() // FIN: nothing more on this stream
			reply, err := readMessage(stream)
			if err != nil {
				errs <- err
				return
			}
			addresses := []string{}
			for _, record := range reply.Answer {
				if a, ok := record.(*dns.A); ok {
					addresses = append(addresses, a.A.String())
				}
			}
			say("answer stream=%d id=%d name=%s A=%s", stream.StreamID(), reply.Id, reply.Question[0].Name,
				strings.Join(addresses, ","))
			if reply.Id != 0 {
				errs <- fmt.Errorf("answer with Message ID %d", reply.Id)
				return
			}
			errs <- nil
		}()
	}
	for i := 0; i < *count; i++ {
		if err := <-errs; err != nil {
			return err
		}
	}
	return nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: doq_go_peer server|client [options]")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "server":
		err = server(os.Args[2:])
	case "client":
		err = client(os.Args[2:])
	default:
		err = errors.New("unknown mode " + os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "doq_go_peer:", err)
		os.Exit(1)
	}
}
