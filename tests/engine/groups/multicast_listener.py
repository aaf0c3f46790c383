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


def datagrams(s, count, first_wait=None):
    """Up to count datagrams, fewer when a read times out.  first_wait, when
    given, bounds the wait for the first datagram instead of the idle time:
    on a loaded machine the senders can take longer to start than the pause
    that ends a stream."""
    idle = s.gettimeout()
    if first_wait is not None:
        s.settimeout(max(first_wait, idle))
    for i in range(count):
        try:
            d, _ = s.recvfrom(70000)
        except socket.timeout:
            return
        if i == 0:
            s.settimeout(idle)
        yield d
