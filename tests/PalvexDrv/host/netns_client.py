# A DNS client of the namespace tests, run in the client namespace (passed
# with -c: nobody may not read the source tree): MODE SERVER [OPTION]
#   udp SERVER rthdr|dstopts|hopopts: the option set on a UDP socket (a
#     segment routing header with no segment left, or PadN options), two
#     queries for ads.blocked.test on it, each answer's last A record
#     printed ("timeout" after 3 s)
#   fragment SERVER: the same two queries sent through a raw socket behind
#     the fragment header of a first fragment, from a bound UDP socket's
#     port, whose answers are read there
#   tcp SERVER rthdr: a connect to port 53, "connected" or the error's name
#   close SERVER: one query for late.test from a socket closed 0.2 s later,
#     once the query has been diverted
import errno
import os
import socket
import struct
import sys
import time

mode, server = sys.argv[1], sys.argv[2]
option = sys.argv[3] if len(sys.argv) > 3 else ""
family = socket.AF_INET6 if ":" in server else socket.AF_INET


def query(name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p)
    return struct.pack("!HHHHHH", os.getpid() & 0xFFFF, 0x0100, 1, 0, 0, 0) + labels + b"\0\0\1\0\1"


def last_a(message):
    if len(message) < 16 or struct.unpack("!H", message[6:8])[0] == 0:
        return "no answer"
    return socket.inet_ntoa(message[-4:])


def extension(name):
    if name == "rthdr":  # type 4, segments left 0, the server as its one segment
        return socket.IPV6_RTHDR, bytes([0, 2, 4, 0, 0, 0, 0, 0]) + socket.inet_pton(socket.AF_INET6, server)
    padn = bytes([0, 0, 1, 4, 0, 0, 0, 0])
    return (socket.IPV6_DSTOPTS if name == "dstopts" else socket.IPV6_HOPOPTS), padn


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF or 0xFFFF


def fragment_packet(source, port, message):
    src, dst = socket.inet_pton(socket.AF_INET6, source), socket.inet_pton(socket.AF_INET6, server)
    udp = struct.pack("!HHHH", port, 53, 8 + len(message), 0) + message
    pseudo = src + dst + struct.pack("!IxxxB", len(udp), socket.IPPROTO_UDP)
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp)) + udp[8:]
    # Offset 0, no more fragments: a first fragment that is also the last.
    fragment = struct.pack("!BBHI", socket.IPPROTO_UDP, 0, 0, 0x5EED)
    header = struct.pack("!IHBB", 0x60000000, len(fragment) + len(udp), 44, 64) + src + dst
    return header + fragment + udp


def answer(sock):
    sock.settimeout(3)
    try:
        return last_a(sock.recv(4096))
    except socket.timeout:
        return "timeout"


if mode == "udp":
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, *extension(option))
    sock.connect((server, 53))
    for _ in range(2):
        sock.send(query("ads.blocked.test"))
        print(answer(sock), flush=True)
elif mode == "fragment":
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.bind(("fd53::2", 0))
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for _ in range(2):
        raw.sendto(fragment_packet("fd53::2", sock.getsockname()[1], query("ads.blocked.test")), (server, 0))
        print(answer(sock), flush=True)
elif mode == "tcp":
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.IPPROTO_IPV6, *extension(option))
    sock.settimeout(3)
    try:
        sock.connect((server, 53))
        print("connected")
    except OSError as error:
        print(errno.errorcode.get(error.errno, "timeout"))
elif mode == "close":
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.sendto(query("late.test"), (server, 53))
    time.sleep(0.2)
    sock.close()
    print("closed", flush=True)
