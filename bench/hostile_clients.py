#!/usr/bin/env python3
"""Hostile clients against the daemon's HTTP service and pipe server.

Each subcommand holds its attack while it measures what a legitimate client
gets, and prints one line of figures (key=value). Run by hostile_clients.sh
inside the daemon's network namespace; usable by hand:

  hostile_clients.py trickle  HOST PORT CONNS CONTENT_LENGTH
  hostile_clients.py bodies   HOST PORT CONNS MIB DAEMON_PID
  hostile_clients.py silent   HOST PORT CONNS PROBE_URL   (pipe server, TLS)
"""
import http.client
import select
import socket
import ssl
import subprocess
import sys
import threading
import time


def status_request(host, port, timeout):
    """Seconds a GET /api/getwg took, or None when it was not answered."""
    t0 = time.monotonic()
    try:
        c = http.client.HTTPConnection(host, port, timeout=timeout)
        c.request("GET", "/api/getwg", headers={"Host": "%s:%d" % (host, port)})
        r = c.getresponse()
        r.read()
        c.close()
        if r.status != 200:
            return None
    except OSError:
        return None
    return time.monotonic() - t0


def trickle(host, port, conns, length):
    """CONNS connections send a POST header, then one body byte a second;
    meanwhile 5 status requests (5 s timeout each) are timed."""
    port, conns, length = int(port), int(conns), int(length)
    socks = []
    head = ("POST /api/setwg HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (host, port, length)).encode()

    def dial():
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(head)
            socks.append(s)
        except OSError:
            pass

    for _ in range(conns):
        dial()
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            for s in list(socks):
                try:
                    s.send(b" ")
                except OSError:
                    socks.remove(s)
                    dial()  # like the attacker would: come back at once
            stop.wait(1)

    t = threading.Thread(target=drip)
    t.start()
    time.sleep(1.5)
    times = [status_request(host, port, 5) for _ in range(5)]
    stop.set()
    t.join()
    for s in socks:
        s.close()
    ok = [x for x in times if x is not None and x <= 2]
    print("trickle conns=%d content_length=%d answered_within_2s=%d/5 times_s=%s" % (
        conns, length, len(ok), ",".join("-" if x is None else "%.3f" % x for x in times)))


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def bodies(host, port, conns, mib, pid):
    """CONNS connections each send a MIB MiB body with a foreign Host while
    the daemon's RSS is sampled; then RSS two seconds after."""
    port, conns, mib = int(port), int(conns), int(mib)
    idle = rss_kib(pid)
    with open("/proc/%s/clear_refs" % pid, "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current RSS
    chunk = b"x" * (1 << 20)
    answers = []

    def one():
        try:
            s = socket.create_connection((host, port), timeout=30)
            s.sendall(("POST /api/setwg HTTP/1.1\r\nHost: evil.example\r\nContent-Length: %d\r\n\r\n"
                       % (mib << 20)).encode())
            for _ in range(mib):
                # An answer that comes before the body is sent ends it.
                if select.select([s], [], [], 0)[0]:
                    break
                s.sendall(chunk)
            else:
                s.shutdown(socket.SHUT_WR)
            answers.append(s.recv(64)[:12])
            s.close()
        except OSError as e:
            answers.append(type(e).__name__.encode())

    peak = idle
    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kib(pid))
        time.sleep(0.02)
    for t in threads:
        t.join()
    peak = max(peak, rss_kib(pid, "VmHWM"))
    end = time.monotonic()
    time.sleep(2)
    after = rss_kib(pid)
    answered = sum(1 for a in answers if a.startswith(b"HTTP/1.1 403"))
    print("bodies conns=%d mib=%d idle_mib=%.1f peak_over_idle_mib=%.1f after_2s_over_idle_mib=%.1f "
          "answered_403=%d/%d" % (conns, mib, idle / 1024, (peak - idle) / 1024, (after - idle) / 1024,
                                 answered, conns))


def silent(host, port, conns, url, then=None):
    """CONNS connections finish TLS and stay silent; meanwhile 5 new clients
    fetch the probe page (curl, 3 s each)."""
    port, conns = int(port), int(conns)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    held = []
    for _ in range(conns):
        try:
            s = socket.create_connection((host, port), timeout=5)
            held.append(ctx.wrap_socket(s))
        except OSError:
            pass
    done = []
    for _ in range(5):
        t0 = time.monotonic()
        r = subprocess.run(["curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3", url],
                           capture_output=True, text=True)
        dt = time.monotonic() - t0
        done.append((r.stdout == "403", dt))
    print("silent conns_done_tls=%d probes_403_within_3s=%d/5 times_s=%s" % (
        len(held), sum(1 for ok, dt in done if ok and dt <= 3),
        ",".join("%.3f" % dt if ok else "-" for ok, dt in done)))
    sys.stdout.flush()
    if then:
        # Hold the attack while the caller's command runs (the pipe client's
        # restart and pings).
        subprocess.run(then, shell=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    {"trickle": trickle, "bodies": bodies, "silent": silent}[sys.argv[1]](*sys.argv[2:])
