#!/usr/bin/env python3
"""End-to-end throughput of a 1 GiB STOR and RETR: kl_vuza_main against vsftpd
and against the plain loopback-to-disk limit, in one run.

All servers are driven by the same client (below): an active-mode data
connection (PORT), 1 MiB reads from the source file and 1 MiB sends for STOR,
1 MiB receives for RETR. The servers take turns, a warm-up round first, then
--runs timed rounds, each round starting with the next server; the figure of
each is the median.

  ours <N>K    kl_vuza_main and its workers (file-system engine, shipped
               settings) with VUZA_BUFSIZE=N; "L<n>" rows also Log_Levels=n
  vsftpd       the Debian package, installed when missing, anonymous uploads
               into a temp directory, active mode (port_enable=YES,
               connect_from_port_20=NO)
  plain <N>K   the limit: a Python server in a child process of this script
               that moves loopback socket -> file in N KiB writes (STOR) and
               file -> loopback socket in N KiB reads (RETR), nothing else;
               the first --plain-kib value (1024) is the reference

A transfer is timed from sending STOR/RETR to the final 226 reply. The page
cache is flushed (sync) before each timed transfer so that write-back of an
earlier file never lands in a later one; no server fsyncs, so STOR measures
writes into the page cache, as a backup does until the cache fills. Besides
the rates, the CPU seconds per GiB of each server's process tree and of the
client are shown: on a shared machine they move far less than wall time.

Every stored file is compared with the source byte for byte (outside the
timing); in the warm-up round the client also checks the Adler-32 of what
RETR delivers, in timed rounds the byte count. A short or wrong transfer
stops the run.

The "ours" rows run with SYNC_ON_CLOSE=FALSE, so that no server fsyncs.

--sync measures durable backups instead: per round a STOR with
SYNC_ON_CLOSE=TRUE (the shipped setting: the saveset and its directory entry
are on disk before the 226 reply), one with SYNC_ON_CLOSE=FALSE, and `dd
bs=1M conv=fdatasync` of the same source to the same file system, the disk's
limit. Target: the STOR with sync on reaches at least 90 % of dd. Use a
--workdir on the disk that matters (a tmpfs makes the flush free).

Every run also measures the raw loopback limit once per round: 1 MiB sends
into a receiver that drops the data (no disk at all), next to the "plain"
rows (loopback into a file), so that the distance to the machine shows.

--client zero-copy sends the STOR source with sendfile(2) and drains timed
RETRs with splice(2) into /dev/null, so that the client costs little.

--rss-gib N stores and retrieves one N GiB saveset (a sparse source, so
the client costs little) and samples the worker's resident memory every
20 ms; target: at most 16 MiB at any time, whatever the size.

Usage (as root): bench/e2e_throughput.py [--build DIR] [--size-mib 1024]
    [--runs 5] [--warmup 1] [--bufsize 512[,64...]] [--log-levels 2[,...]]
    [--plain-kib 1024[,64...]] [--workdir DIR] [--sync] [--rss-gib 5]
    [--client copy|zero-copy]
"""
import argparse
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE = 1 << 20           # the client's and the plain server's read/write size
IO_TIMEOUT_S = 120        # a data socket that moves nothing this long fails the run
CONTROL_TIMEOUT_S = 300   # a 1 GiB transfer on a loaded machine may take a while
TARGET_VS_VSFTPD = 1.5
TARGET_RSS_MIB = 16
TARGET_SYNC_VS_DD = 0.9
NAME_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$")


def set_io_timeout(sock, seconds):
    """Blocking socket with kernel time-outs: no poll() per call as with settimeout()."""
    tv = struct.pack("ll", seconds, 0)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, tv)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, tv)


# --client zero-copy: STOR sends the source with sendfile(2), timed RETRs
# splice the data connection through a pipe into /dev/null, so that the
# client's own copies no longer bound what the servers can show.
ZERO_COPY = False
F_SETPIPE_SZ = 1031


def sendfile_all(conn, f, size):
    """Sends the whole file with sendfile(2); returns the bytes sent."""
    sent = 0
    while sent < size:
        n = os.sendfile(conn.fileno(), f.fileno(), sent, min(size - sent, 1 << 30))
        if n == 0:
            break
        sent += n
    return sent


def splice_to_null(conn):
    """Drains conn into /dev/null through a pipe; returns the bytes moved."""
    r, w = os.pipe()
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        try:
            fcntl.fcntl(w, F_SETPIPE_SZ, PIECE)
        except OSError:
            pass    # a smaller pipe only costs more calls
        got = 0
        while True:
            n = os.splice(conn.fileno(), w, PIECE)
            if n == 0:
                return got
            got += n
            while n:
                n -= os.splice(r, null, n)
    finally:
        os.close(r)
        os.close(w)
        os.close(null)


def recv_piece(sock, mv):
    """Fills mv from sock; returns the bytes received (less only at the end of the stream)."""
    got, size = 0, len(mv)
    while got < size:
        n = sock.recv_into(mv[got:], size - got)
        if n == 0:
            break
        got += n
    return got


# ------------------------------------------------------------------ client

class TransferError(RuntimeError):
    pass


class Client:
    """One control connection to any of the three servers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CONTROL_TIMEOUT_S)
        self.buf = b""
        self.expect(self.reply(), "220")

    def line(self):
        while b"\n" not in self.buf:
            if len(self.buf) > 65536:
                raise TransferError("reply line too long")
            chunk = self.sock.recv(4096)
            if not chunk:
                raise TransferError("control connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1").rstrip("\r")

    def reply(self):
        """One whole reply; multi-line ones end at "ddd "."""
        first = self.line()
        if re.match(r"^\d{3}-", first):
            while True:
                nxt = self.line()
                if nxt.startswith(first[:3] + " "):
                    return nxt
        return first

    @staticmethod
    def expect(reply, *codes):
        if reply[:3] not in codes:
            raise TransferError(f"unexpected reply: {reply!r}")
        return reply

    def cmd(self, text, *codes):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.expect(self.reply(), *codes)

    def login(self, user, password):
        if self.cmd(f"USER {user}", "331", "230").startswith("331"):
            self.cmd(f"PASS {password}", "230")
        self.cmd("TYPE I", "200")

    def _port(self):
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        lst.settimeout(IO_TIMEOUT_S)
        p = lst.getsockname()[1]
        self.cmd(f"PORT 127,0,0,1,{p >> 8},{p & 255}", "200")
        return lst

    def _accept(self, lst):
        # Our service connects at PORT, vsftpd and plain after the command; the
        # connection waits in the backlog either way.
        try:
            conn, _ = lst.accept()
        finally:
            lst.close()
        conn.settimeout(None)
        set_io_timeout(conn, IO_TIMEOUT_S)
        return conn

    def stor(self, name, source, size, piece):
        """Sends `source` as `name`; returns the seconds from command to 226."""
        lst = self._port()
        mv = memoryview(piece)
        sent = 0
        with open(source, "rb", buffering=0) as f:
            t0 = time.perf_counter()
            self.sock.sendall(f"STOR {name}\r\n".encode())
            self.expect(self.reply(), "150", "125")
            conn = self._accept(lst)
            try:
                if ZERO_COPY:
                    sent = sendfile_all(conn, f, size)
                while not ZERO_COPY:
                    n = f.readinto(piece)
                    if not n:
                        break
                    conn.sendall(mv[:n])
                    sent += n
            finally:
                conn.close()
            final = self.reply()
            t1 = time.perf_counter()
        self.expect(final, "226")
        if sent != size:
            raise TransferError(f"STOR sent {sent} of {size} bytes")
        return t1 - t0

    def retr(self, name, size, piece, adler=None):
        """Receives `name`; returns the seconds from command to 226. With `adler`,
        checks the Adler-32 of what arrived."""
        lst = self._port()
        mv = memoryview(piece)
        got, a = 0, 1
        t0 = time.perf_counter()
        self.sock.sendall(f"RETR {name}\r\n".encode())
        self.expect(self.reply(), "150", "125")
        conn = self._accept(lst)
        try:
            if ZERO_COPY and adler is None:
                got = splice_to_null(conn)
            while not (ZERO_COPY and adler is None):
                n = recv_piece(conn, mv)
                got += n
                if adler is not None and n:
                    a = zlib.adler32(mv[:n], a)
                if n < len(mv):
                    break
        except ConnectionResetError as e:
            raise TransferError(f"RETR data connection reset after {got} of {size} bytes") from e
        finally:
            conn.close()
        final = self.reply()
        t1 = time.perf_counter()
        self.expect(final, "226")
        if got != size:
            raise TransferError(f"RETR received {got} of {size} bytes")
        if adler is not None and a != adler:
            raise TransferError(f"RETR Adler-32 {a:08x}, source {adler:08x}")
        return t1 - t0

    def quit(self):
        try:
            self.cmd("QUIT", "221")
        except (OSError, TransferError):
            pass
        self.sock.close()


# ------------------------------------------------------------ plain server

def plain_server(port, root, piece_size):
    """The limit: one connection at a time, USER/PASS/TYPE/PORT/STOR/RETR/QUIT,
    PORT only back to the control peer, plain names below `root`; receives
    and writes, or reads and sends, `piece_size` bytes at a time."""
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", port))
    lst.listen(4)
    print("listening", flush=True)
    piece = bytearray(piece_size)
    mv = memoryview(piece)
    while True:
        ctl, peer = lst.accept()
        ctl.settimeout(CONTROL_TIMEOUT_S)
        f = ctl.makefile("rb")
        send = lambda text: ctl.sendall(text.encode() + b"\r\n")  # noqa: E731
        data_addr = None
        send("220 plain")
        try:
            while True:
                raw = f.readline(1024)
                if not raw or not raw.endswith(b"\n"):
                    break
                verb, _, arg = raw.decode("latin-1").strip().partition(" ")
                verb = verb.upper()
                if verb == "USER":
                    send("331 any password")
                elif verb in ("PASS", "TYPE"):
                    send("230 ok" if verb == "PASS" else "200 ok")
                elif verb == "QUIT":
                    send("221 bye")
                    break
                elif verb == "PORT":
                    nums = arg.split(",")
                    if len(nums) != 6 or not all(n.isdigit() and int(n) < 256 for n in nums):
                        send("501 bad PORT")
                        continue
                    host = ".".join(nums[:4])
                    if host != peer[0]:
                        send("504 PORT only to the control peer")
                        continue
                    data_addr = (host, int(nums[4]) * 256 + int(nums[5]))
                    send("200 ok")
                elif verb in ("STOR", "RETR"):
                    if not NAME_RE.match(arg) or data_addr is None:
                        send("501 plain name and PORT needed")
                        continue
                    path = os.path.join(root, arg)
                    try:
                        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if verb == "STOR" \
                            else os.open(path, os.O_RDONLY)
                    except OSError as e:
                        send(f"550 {e.strerror}")
                        continue
                    try:
                        data = socket.create_connection(data_addr, timeout=IO_TIMEOUT_S)
                        data.settimeout(None)
                        set_io_timeout(data, IO_TIMEOUT_S)
                        send("150 ok")
                        with data:
                            if verb == "STOR":
                                while True:
                                    n = recv_piece(data, mv)
                                    done = 0
                                    while done < n:
                                        done += os.write(fd, mv[done:n])
                                    if n < piece_size:
                                        break
                            else:
                                while True:
                                    n = os.readv(fd, [piece])
                                    if not n:
                                        break
                                    data.sendall(mv[:n])
                        send("226 done")
                    except OSError as e:
                        send(f"426 {e.strerror}")
                    finally:
                        os.close(fd)
                    data_addr = None
                else:
                    send("502 not here")
        except OSError:
            pass
        finally:
            f.close()
            ctl.close()


# ------------------------------------------------------------------ servers

def ensure_vsftpd():
    for path in ("/usr/sbin/vsftpd", shutil.which("vsftpd")):
        if path and os.path.exists(path):
            return path
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "vsftpd"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return "/usr/sbin/vsftpd"


def wait_port(port, proc, what):
    for _ in range(200):
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start (status {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not start")


def start_vsftpd(binary, port, work):
    """Anonymous uploads into <work>/vsftpd/up; the root itself stays root's
    and read-only, as vsftpd insists for a chroot."""
    import pwd
    ftp_user = "ftp"
    try:
        uid, gid = pwd.getpwnam(ftp_user).pw_uid, pwd.getpwnam(ftp_user).pw_gid
    except KeyError:
        ftp_user = "nobody"
        uid, gid = pwd.getpwnam(ftp_user).pw_uid, pwd.getpwnam(ftp_user).pw_gid
    root = os.path.join(work, "vsftpd")
    up = os.path.join(root, "up")
    os.makedirs(up)
    os.chmod(root, 0o755)
    os.chown(up, uid, gid)
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                f"anonymous_enable=YES\nno_anon_password=YES\nftp_username={ftp_user}\nanon_root={root}\n"
                "local_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                "port_enable=YES\nconnect_from_port_20=NO\npasv_enable=NO\n"
                "seccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
                "xferlog_enable=NO\ndirmessage_enable=NO\n")
    proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, "vsftpd")
    return proc, up


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Target:
    """One server as the client sees it."""

    def __init__(self, label, pid, port, user, password, stor_name, retr_name, stored_path):
        self.label, self.pid, self.port, self.user, self.password = label, pid, port, user, password
        self.stor_name, self.retr_name, self.stored_path = stor_name, retr_name, stored_path
        self.stor, self.retr = [], []            # seconds per transfer
        self.stor_cpu, self.retr_cpu = [], []    # server CPU seconds per transfer
        self.client_cpu = []                     # client CPU seconds per STOR + RETR
        self.log_dir = None                      # our service: its log directory
        self.log_bytes = []                      # log bytes written per STOR + RETR


# ------------------------------------------------------------------ checks

def make_source(path, size):
    """Random data, so that nothing on the way can profit from patterns."""
    a = 1
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(PIECE, left))
            a = zlib.adler32(chunk, a)
            f.write(chunk)
            left -= len(chunk)
    return a


def same_file(a, b, piece_a, piece_b):
    with open(a, "rb", buffering=0) as fa, open(b, "rb", buffering=0) as fb:
        while True:
            na, nb = fa.readinto(piece_a), fb.readinto(piece_b)
            if na != nb or piece_a[:na] != piece_b[:nb]:
                return False
            if na == 0:
                return True


def tree_cpu_s(root_pid):
    """User + system CPU seconds of root_pid and all its descendants, reaped
    children included: the server's own cost, which the load of other
    processes on a shared machine disturbs far less than the wall time."""
    tick = os.sysconf("SC_CLK_TCK")
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()   # the name may hold blanks and ')'
        # fields[1] is the parent; 11..14 utime, stime, cutime, cstime
        stats[int(entry)] = (int(fields[1]), sum(int(x) for x in fields[11:15]))
    children = {}
    for pid, (ppid, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0, [root_pid]
    while todo:
        pid = todo.pop()
        if pid in stats:
            total += stats[pid][1]
        todo.extend(children.get(pid, []))
    return total / tick


def dir_bytes(path):
    if not path:
        return 0
    total = 0
    for entry in os.scandir(path):
        try:
            total += entry.stat().st_size
        except OSError:
            pass
    return total


def own_cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def free_bytes(path):
    s = os.statvfs(path)
    return s.f_bavail * s.f_frsize


def mib_s(size, seconds):
    return size / (1 << 20) / seconds


def loopback_limit(size):
    """MiB/s of `size` bytes sent in 1 MiB pieces over a loopback TCP
    connection into a receiver (a child process) that drops them."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    port = lst.getsockname()[1]
    pid = os.fork()
    if pid == 0:
        try:
            conn, _ = lst.accept()
            buf = bytearray(PIECE)
            while conn.recv_into(buf):
                pass
            conn.sendall(b"k")
        finally:
            os._exit(0)
    lst.close()
    out = socket.create_connection(("127.0.0.1", port))
    piece = os.urandom(PIECE)
    t0 = time.monotonic()
    left = size
    while left > 0:
        n = min(left, PIECE)
        out.sendall(piece[:n] if n < PIECE else piece)
        left -= n
    out.shutdown(socket.SHUT_WR)
    out.recv(1)     # the receiver has taken everything
    took = time.monotonic() - t0
    out.close()
    os.waitpid(pid, 0)
    return took


def descendants(root_pid):
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    text = f.read()
                parent[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        kids = [p for p, pp in parent.items() if pp == pid]
        out.extend(kids)
        todo.extend(kids)
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_rss(args, klharness, kib):
    """One N GiB STOR and RETR; the peak resident memory of the worker."""
    size = args.rss_gib << 30
    work = tempfile.mkdtemp(prefix="kle2ebench.")
    svc = klharness.Service(slots=4, thread={"VUZA_BUFSIZE": str(kib), "SYNC_ON_CLOSE": "FALSE"})
    try:
        source = os.path.join(work, "sparse.img")
        with open(source, "wb") as f:
            f.truncate(size)
        svc.start()
        c = Client(svc.port)
        c.login("backup", "any")
        workers = [p for p in descendants(svc.proc.pid)]
        peak, stop_flag = {"stor": 0, "retr": 0, "phase": "stor"}, threading.Event()

        def sample():
            while not stop_flag.is_set():
                for p in workers:
                    peak[peak["phase"]] = max(peak[peak["phase"]], rss_kib(p))
                time.sleep(0.02)
        at_start = max((rss_kib(p) for p in workers), default=0)
        th = threading.Thread(target=sample)
        th.start()
        piece = bytearray(PIECE)
        ts = c.stor("big.img", source, size, piece)
        peak["phase"] = "retr"
        tr = c.retr("write/big.img", size, piece)
        stop_flag.set()
        th.join()
        c.quit()
        os.unlink(os.path.join(svc.state, "write", "big.img"))
        print(f"{args.rss_gib} GiB saveset, VUZA_BUFSIZE={kib}: STOR {mib_s(size, ts):.0f} MiB/s, "
              f"RETR {mib_s(size, tr):.0f} MiB/s; worker RSS at login {at_start / 1024:.1f} MiB, "
              f"peak during STOR {peak['stor'] / 1024:.1f} MiB, during RETR {peak['retr'] / 1024:.1f} MiB; "
              f"loadavg {os.getloadavg()[0]:.1f}")
        worst = max(peak["stor"], peak["retr"]) / 1024
        print(f"target worker RSS <= {TARGET_RSS_MIB} MiB: {worst:.1f} MiB, "
              f"{'met' if worst <= TARGET_RSS_MIB else 'NOT met'}")
    except (TransferError, OSError) as e:
        print(f"run stopped: {e}", file=sys.stderr)
        return 1
    finally:
        svc.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


# -------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", help="build directory with kl_vuza_main (default $KL_BUILD_DIR or build/release)")
    ap.add_argument("--size-mib", type=int, default=1024, help="transfer size in MiB (default 1024)")
    ap.add_argument("--runs", type=int, default=5, help="timed rounds after the warm-up (default 5)")
    ap.add_argument("--warmup", type=int, default=1, help="untimed rounds first (default 1)")
    ap.add_argument("--bufsize", default="512",
                    help="VUZA_BUFSIZE values in KiB to measure, comma-separated (default 512, as shipped)")
    ap.add_argument("--log-levels", default="",
                    help="Log_Levels values of the service to measure besides the shipped one, comma-separated "
                         "(e.g. 2: no per-block lines)")
    ap.add_argument("--plain-kib", default="1024",
                    help="piece sizes in KiB of the plain loop, comma-separated; the first is the reference "
                         "(default 1024)")
    ap.add_argument("--workdir", default=None, help="parent of the temp directories (default: system temp dir)")
    ap.add_argument("--sync", action="store_true",
                    help="durable STOR: SYNC_ON_CLOSE on and off against dd conv=fdatasync (no vsftpd, no RETR)")
    ap.add_argument("--rss-gib", type=int, default=0,
                    help="store and retrieve one saveset of this many GiB and report the worker's peak RSS")
    ap.add_argument("--compare-build", default=None,
                    help="a second build directory (service/kl_vuza_main, worker/kl_vuza) measured as 'base' rows "
                         "in the same rounds, e.g. the commit before a change")
    ap.add_argument("--client", choices=("copy", "zero-copy"), default="copy",
                    help="copy: 1 MiB reads+sends and receives (default); zero-copy: sendfile for STOR, "
                         "splice into /dev/null for timed RETRs, so that the client costs little")
    ap.add_argument("--plain-server", nargs=3, metavar=("PORT", "ROOT", "KIB"), help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.plain_server:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        plain_server(int(args.plain_server[0]), args.plain_server[1], int(args.plain_server[2]) << 10)
        return 0

    global ZERO_COPY
    ZERO_COPY = args.client == "zero-copy"
    if args.build:
        os.environ["KL_BUILD_DIR"] = os.path.abspath(args.build)
    else:
        os.environ.setdefault("KL_BUILD_DIR", os.path.join(HERE, "..", "build", "release"))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
    import klharness  # noqa: E402  (reads KL_BUILD_DIR when imported)

    def kib_list(text, option, top):
        out = []
        for v in text.split(","):
            if not v.strip().isdigit() or not 1 <= int(v) <= top:
                ap.error(f"{option}: {v!r} is not 1..{top}")
            out.append(int(v))
        return out
    sizes = kib_list(args.bufsize, "--bufsize", 512)
    plain_sizes = kib_list(args.plain_kib, "--plain-kib", 16384)
    levels = []
    for v in filter(None, args.log_levels.split(",")):
        if not re.fullmatch(r"-1|[0-9]{1,10}", v.strip()):
            ap.error(f"--log-levels: {v!r} is not a Log_Levels value")
        levels.append(v.strip())
    if args.size_mib < 1 or args.runs < 1 or args.warmup < 0:
        ap.error("--size-mib and --runs must be positive, --warmup not negative")
    size = args.size_mib << 20
    for exe in (klharness.MASTER, klharness.WORKER, klharness.SETUP):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build it (see bench/README.md) or pass --build")

    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
        tempfile.tempdir = os.path.abspath(args.workdir)   # the service's state directory too
    parent = tempfile.gettempdir()
    # The source and one stored file at a time, plus the service's MIN_FREE (1 GiB) and slack.
    need = 2 * size + (2 << 30)
    if free_bytes(parent) < need:
        sys.exit(f"{parent}: {free_bytes(parent) >> 20} MiB free, {need >> 20} MiB needed")

    if args.sync:
        return run_sync(args, klharness, size, sizes[0])
    if args.rss_gib > 0:
        if free_bytes(parent) < (args.rss_gib << 30) + (2 << 30):
            sys.exit(f"{parent}: not enough room for a {args.rss_gib} GiB saveset")
        return run_rss(args, klharness, sizes[0])
    if os.geteuid() != 0:
        sys.exit("run as root: vsftpd's upload directory belongs to its ftp user")
    vsftpd_bin = ensure_vsftpd()
    # A plain kill should clean up too: temp files of several GiB, vsftpd, the service.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    work = tempfile.mkdtemp(prefix="kle2ebench.")
    os.chmod(work, 0o755)
    procs, services = [], []
    try:
        source = os.path.join(work, "source.img")
        print(f"writing {args.size_mib} MiB of random data to {source} ...", flush=True)
        src_adler = make_source(source, size)

        targets = []
        for kib in sizes:
            for level in [None] + levels:
                svc = klharness.Service(slots=4, thread={"VUZA_BUFSIZE": str(kib), "SYNC_ON_CLOSE": "FALSE"},
                                        logging=None if level is None else {"Log_Levels": str(level)})
                services.append(svc)
                svc.start()
                label = f"ours {kib}K" + ("" if level is None else f" L{level}")
                targets.append(Target(label, svc.proc.pid, svc.port, "backup", "any", "bench.img",
                                      "write/bench.img", os.path.join(svc.state, "write", "bench.img")))
                targets[-1].log_dir = svc.log_dir()
        if args.compare_build:
            master = klharness.MASTER
            klharness.MASTER = os.path.join(os.path.abspath(args.compare_build), "service", "kl_vuza_main")
            try:
                svc = klharness.Service(slots=4, thread={"VUZA_BUFSIZE": str(sizes[0]), "SYNC_ON_CLOSE": "FALSE"})
                services.append(svc)
                svc.start()
            finally:
                klharness.MASTER = master
            targets.append(Target(f"base {sizes[0]}K", svc.proc.pid, svc.port, "backup", "any", "bench.img",
                                  "write/bench.img", os.path.join(svc.state, "write", "bench.img")))
            targets[-1].log_dir = svc.log_dir()
        vport = klharness.free_port()
        vproc, up = start_vsftpd(vsftpd_bin, vport, work)
        procs.append(vproc)
        targets.append(Target("vsftpd", vproc.pid, vport, "anonymous", "", "up/bench.img", "up/bench.img",
                              os.path.join(up, "bench.img")))
        for kib in plain_sizes:
            plain_root = os.path.join(work, f"plain{kib}")
            os.makedirs(plain_root)
            pport = klharness.free_port()
            pproc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--plain-server", str(pport),
                                      plain_root, str(kib)], stdout=subprocess.PIPE, text=True)
            procs.append(pproc)
            if "listening" not in pproc.stdout.readline():
                sys.exit("plain server did not start")
            targets.append(Target(f"plain {kib}K", pproc.pid, pport, "x", "x", "bench.img", "bench.img",
                                  os.path.join(plain_root, "bench.img")))

        devs = {os.stat(os.path.dirname(t.stored_path)).st_dev for t in targets} | {os.stat(work).st_dev}
        if len(devs) != 1:
            sys.exit("the data directories are not on one file system")

        piece, spare = bytearray(PIECE), bytearray(PIECE)
        loopback = []
        for rnd in range(args.warmup + args.runs):
            timed = rnd >= args.warmup
            took = loopback_limit(size)
            if timed:
                loopback.append(took)
            print(f"{'run ' + str(rnd - args.warmup + 1) if timed else 'warm-up':8} {'loopback null':15} "
                  f"     {mib_s(size, took):7.0f} MiB/s", flush=True)
            # Each round starts with the next server, so that none always
            # follows the same predecessor (whose deleted file frees the memory
            # the next STOR writes into).
            for t in targets[rnd % len(targets):] + targets[:rnd % len(targets)]:
                c = Client(t.port)
                c.login(t.user, t.password)
                os.sync()
                l0 = dir_bytes(t.log_dir)
                c0, k0 = tree_cpu_s(t.pid), own_cpu_s()
                ts = c.stor(t.stor_name, source, size, piece)
                k1 = own_cpu_s()
                c1 = tree_cpu_s(t.pid)
                if os.path.getsize(t.stored_path) != size or not same_file(source, t.stored_path, piece, spare):
                    raise TransferError(f"{t.label}: the stored file differs from the source")
                os.sync()
                c2, k2 = tree_cpu_s(t.pid), own_cpu_s()
                tr = c.retr(t.retr_name, size, piece, None if timed else src_adler)
                k3 = own_cpu_s()
                c3 = tree_cpu_s(t.pid)
                l1 = dir_bytes(t.log_dir)
                c.quit()
                os.unlink(t.stored_path)
                if timed:
                    t.stor.append(ts)
                    t.retr.append(tr)
                    t.stor_cpu.append(c1 - c0)
                    t.retr_cpu.append(c3 - c2)
                    t.client_cpu.append((k1 - k0, k3 - k2))
                    t.log_bytes.append(l1 - l0)
                print(f"{'run ' + str(rnd - args.warmup + 1) if timed else 'warm-up':8} {t.label:15} "
                      f"STOR {mib_s(size, ts):7.0f} MiB/s {c1 - c0:5.2f} s CPU  "
                      f"RETR {mib_s(size, tr):7.0f} MiB/s {c3 - c2:5.2f} s CPU", flush=True)

        report(targets, size, args, sizes, f"plain {plain_sizes[0]}K", loopback)
    except (TransferError, OSError) as e:
        print(f"run stopped: {e}", file=sys.stderr)
        return 1
    finally:
        for p in procs:
            stop(p)
        for s in services:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def run_sync(args, klharness, size, kib):
    """STOR with SYNC_ON_CLOSE on and off against dd conv=fdatasync."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    work = tempfile.mkdtemp(prefix="kle2ebench.")
    services = []
    times = {"ours sync on": [], "ours sync off": [], "dd fdatasync": []}
    try:
        source = os.path.join(work, "source.img")
        print(f"writing {args.size_mib} MiB of random data to {source} ...", flush=True)
        make_source(source, size)
        svcs = {}
        for label, value in (("ours sync on", "TRUE"), ("ours sync off", "FALSE")):
            svc = klharness.Service(slots=4, thread={"VUZA_BUFSIZE": str(kib), "SYNC_ON_CLOSE": value})
            services.append(svc)
            svc.start()
            svcs[label] = svc
        dd_out = os.path.join(work, "dd.img")
        if len({os.stat(os.path.join(s.state, "write")).st_dev for s in services} | {os.stat(work).st_dev}) != 1:
            sys.exit("the data directories are not on one file system")
        piece, spare = bytearray(PIECE), bytearray(PIECE)
        labels = list(times)
        for rnd in range(args.warmup + args.runs):
            timed = rnd >= args.warmup
            for label in labels[rnd % len(labels):] + labels[:rnd % len(labels)]:
                os.sync()
                if label.startswith("dd"):
                    t0 = time.monotonic()
                    subprocess.run(["dd", f"if={source}", f"of={dd_out}", "bs=1M", "conv=fdatasync", "status=none"],
                                   check=True)
                    took = time.monotonic() - t0
                    os.unlink(dd_out)
                else:
                    svc = svcs[label]
                    stored = os.path.join(svc.state, "write", "bench.img")
                    c = Client(svc.port)
                    c.login("backup", "any")
                    took = c.stor("bench.img", source, size, piece)
                    c.quit()
                    if os.path.getsize(stored) != size or not same_file(source, stored, piece, spare):
                        raise TransferError(f"{label}: the stored file differs from the source")
                    os.unlink(stored)
                if timed:
                    times[label].append(took)
                print(f"{'run ' + str(rnd - args.warmup + 1) if timed else 'warm-up':8} {label:15} "
                      f"STOR {mib_s(size, took):7.0f} MiB/s", flush=True)
        med = {k: mib_s(size, statistics.median(v)) for k, v in times.items()}
        print()
        print(f"{args.size_mib} MiB per STOR, VUZA_BUFSIZE={kib}, median of {args.runs} runs, MiB/s "
              f"(of dd = of dd conv=fdatasync on the same file system)")
        for k, v in times.items():
            print(f"{k:15}{med[k]:8.0f} ({mib_s(size, max(v)):.0f}-{mib_s(size, min(v)):.0f})"
                  f"{med[k] / med['dd fdatasync']:8.0%} of dd")
        ratio = med["ours sync on"] / med["dd fdatasync"]
        print(f"target STOR with SYNC_ON_CLOSE=TRUE >= {TARGET_SYNC_VS_DD:.0%} of dd: {ratio:.0%}, "
              f"{'met' if ratio >= TARGET_SYNC_VS_DD else 'NOT met'}")
    except (TransferError, OSError, subprocess.CalledProcessError) as e:
        print(f"run stopped: {e}", file=sys.stderr)
        return 1
    finally:
        for s in services:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def report(targets, size, args, sizes, reference, loopback):
    gib = size / (1 << 30)
    med = {t.label: (mib_s(size, statistics.median(t.stor)), mib_s(size, statistics.median(t.retr)),
                     statistics.median(t.stor_cpu) / gib, statistics.median(t.retr_cpu) / gib)
           for t in targets}
    vs, pl = med["vsftpd"], med[reference]
    span = lambda secs: f"({mib_s(size, max(secs)):.0f}-{mib_s(size, min(secs)):.0f})"  # noqa: E731
    print()
    print(f"{args.size_mib} MiB per transfer, median of {args.runs} runs (min-max), MiB/s; "
          f"server CPU s/GiB; 'of plain' = of {reference}; loadavg {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'':15}{'STOR':>18}{'RETR':>18}   {'x vsftpd':>12}   {'of plain':>12}   {'CPU s/GiB':>12}")
    print(f"{'':15}{'':36}   {'STOR':>6}{'RETR':>6}   {'STOR':>6}{'RETR':>6}   {'STOR':>6}{'RETR':>6}")
    for t in targets:
        s, r, sc, rc = med[t.label]
        print(f"{t.label:15}{s:6.0f} {span(t.stor):11}{r:6.0f} {span(t.retr):11}   "
              f"{s / vs[0]:6.2f}{r / vs[1]:6.2f}   {s / pl[0]:6.0%}{r / pl[1]:6.0%}   {sc:6.2f}{rc:6.2f}")
    cs = statistics.median(k[0] for t in targets for k in t.client_cpu) / gib
    cr = statistics.median(k[1] for t in targets for k in t.client_cpu) / gib
    print(f"loopback null (1 MiB sends, no disk): {mib_s(size, statistics.median(loopback)):.0f} MiB/s "
          f"{span(loopback)}")
    print(f"client ({args.client}) CPU s/GiB (median over all servers): STOR {cs:.2f}, RETR {cr:.2f}")
    for t in targets:
        if t.log_dir:
            print(f"{t.label}: worker log {statistics.median(t.log_bytes) / gib / 1024:.0f} KiB per GiB "
                  "moved (STOR + RETR)")
    print()
    for kib in sizes:
        s, r = med[f"ours {kib}K"][:2]
        for what, ours, theirs in (("STOR", s, vs[0]), ("RETR", r, vs[1])):
            ok = ours >= TARGET_VS_VSFTPD * theirs
            print(f"target {what} >= {TARGET_VS_VSFTPD} x vsftpd (VUZA_BUFSIZE={kib}): "
                  f"{ours / theirs:.2f} x, {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    sys.exit(main())
