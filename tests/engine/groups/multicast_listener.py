"""What the tests' independent group receivers share: a socket joined to an
IPv4 multicast group on the loop-back interface, and the datagrams it reads
until a count is reached or nothing arrives for a while."""
import socket
import struct


def join(group, port, idle, ready=None):
    """A socket bound to port and joined to group, reads waiting at most idle
    seconds; ready, when given, is a file created once the socket listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(idle)
    if ready:
        open(ready, "w").close()
    return s


def datagrams(s, count):
    """Up to count datagrams, fewer when a read times out."""
    for _ in range(count):
        try:
            d, _ = s.recvfrom(70000)
        except socket.timeout:
            return
        yield d
