#!/usr/bin/env python3
"""Checks the obfuscated wire format in a tcpdump capture (pcap, Ethernet).

Every UDP datagram between the tunnel ports must be one of: a junk datagram
(jmin <= size < jmax), an initiation (s1 + 148 bytes, type word h1 after the
prefix), a response (s2 + 92 bytes, type word h2 after the prefix), a cookie
reply (64 bytes, type h3) or a transport message (type h4, at least 32
bytes). Each initiation must follow jc junk datagrams from the same sender,
and no datagram may start with the plain message types 1 to 4.

Usage: check_capture.py FILE PORT jc jmin jmax s1 s2 h1 h2 h3 h4
Prints what it found; exits 1 with the reasons when a rule is broken.
"""
import struct
import sys


def datagrams(path, port):
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = struct.unpack('<I', data[:4])[0]
    if magic in (0xa1b2c3d4, 0xa1b23c4d):
        endian = '<'
    elif magic in (0xd4c3b2a1, 0x4d3cb2a1):
        endian = '>'
    else:
        raise SystemExit('not a pcap file')
    linktype = struct.unpack(endian + 'I', data[20:24])[0]
    if linktype != 1:
        raise SystemExit('link type %d, want Ethernet' % linktype)
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + 'IIII', data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < 14 + 20 or frame[12:14] != b'\x08\x00':
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0f) * 4
        if ip[9] != 17:
            continue
        src = '.'.join(str(b) for b in ip[12:16])
        udp = ip[ihl:]
        sport, dport, ulen = struct.unpack('>HHH', udp[:6])
        if port not in (sport, dport):
            continue
        yield '%s:%d' % (src, sport), udp[8:ulen]


def main():
    path = sys.argv[1]
    port, jc, jmin, jmax, s1, s2, h1, h2, h3, h4 = (int(a) for a in sys.argv[2:12])
    problems = []
    history = {}  # sender -> kinds of its datagrams so far
    counts = {'junk': 0, 'init': 0, 'resp': 0, 'cookie': 0, 'transport': 0}
    for sender, p in datagrams(path, port):
        word = lambda at: struct.unpack('<I', p[at:at + 4])[0] if len(p) >= at + 4 else None
        if word(0) in (1, 2, 3, 4):
            problems.append('%s sent a %d-byte datagram starting with the plain type %d'
                            % (sender, len(p), word(0)))
        if jmin <= len(p) < jmax:
            kind = 'junk'
        elif len(p) == s1 + 148 and word(s1) == h1:
            kind = 'init'
        elif len(p) == s2 + 92 and word(s2) == h2:
            kind = 'resp'
        elif len(p) == 64 and word(0) == h3:
            kind = 'cookie'
        elif len(p) >= 32 and word(0) == h4:
            kind = 'transport'
        else:
            problems.append('%s sent an unexpected %d-byte datagram (first word %s)'
                            % (sender, len(p), word(0)))
            kind = 'other'
        seen = history.setdefault(sender, [])
        if kind == 'init':
            before = seen[-jc:] if jc else []
            if len(before) != jc or any(k != 'junk' for k in before) or \
                    (len(seen) > jc and seen[-jc - 1] == 'junk'):
                problems.append('%s: initiation #%d not preceded by exactly %d junk datagrams '
                                '(before it: %s)' % (sender, counts['init'] + 1, jc, seen[-jc - 1:]))
        seen.append(kind)
        counts[kind] = counts.get(kind, 0) + 1
    print('capture: %s' % ', '.join('%s %d' % kv for kv in sorted(counts.items())))
    if counts['init'] == 0:
        problems.append('no initiation of %d bytes with type %d' % (s1 + 148, h1))
    if counts['resp'] == 0:
        problems.append('no response of %d bytes with type %d' % (s2 + 92, h2))
    if counts['transport'] == 0:
        problems.append('no transport message with type %d' % h4)
    if counts['junk'] != jc * counts['init']:
        problems.append('%d junk datagrams for %d initiations, want %d each'
                        % (counts['junk'], counts['init'], jc))
    for p in problems[:20]:
        print('    ' + p)
    sys.exit(1 if problems else 0)


if __name__ == '__main__':
    main()
