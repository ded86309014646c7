"""Test harness: runs a real kl_vuza_main with its own state directory,
port and shared-memory names, so tests can run side by side on one machine."""
import mmap
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import warnings

# Tests leave control connections to the service's clean-up on purpose.
warnings.simplefilter("ignore", ResourceWarning)

BUILD = os.environ.get("KL_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "release")
SETUP = os.path.join(BUILD, "tools", "setup", "kl_setup")
MASTER = os.path.join(BUILD, "service", "kl_vuza_main")
WORKER = os.path.join(BUILD, "worker", "kl_vuza")
PASSD = os.path.join(BUILD, "tools", "passd", "kl_passd")

HEADER_SIZE = 3968
RECORD_SIZE = 5288


def _port_pair_free(port):
    for p in (port, port + 1):
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port():
    for _ in range(200):
        port = random.randrange(20000, 60000, 2)
        if _port_pair_free(port):
            return port
    raise RuntimeError("no free port pair")


def set_ini(path, section, key, value):
    """Sets key=value in [section] of an ini file, adding either when missing."""
    with open(path) as f:
        lines = f.read().splitlines()
    out, in_sec, done = [], False, False
    for line in lines:
        if line.startswith("["):
            if in_sec and not done:
                out.append(f"{key}={value}")
                done = True
            in_sec = line.strip().lower() == f"[{section.lower()}]"
        elif in_sec and not done and line.split("=", 1)[0].strip().lower() == key.lower():
            out.append(f"{key}={value}")
            done = True
            continue
        out.append(line)
    if not done:
        if not in_sec:
            out.append(f"[{section}]")
        out.append(f"{key}={value}")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


class Client:
    """A raw control connection that reads whole replies."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                line, self.buf = self.buf, b""
                return line
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def read_reply(self):
        """Reads one reply, multi-line ones (ddd-...ddd ) included, as bytes."""
        first = self.read_line()
        out = first
        if re.match(rb"^\d{3}-", first):
            code = first[:3]
            while True:
                line = self.read_line()
                if not line:
                    break
                out += line
                if line.startswith(code + b" "):
                    break
        return out

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.read_reply()

    def open_port(self):
        """Listens on a loopback port and sends PORT for it; returns the listener."""
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        lst.settimeout(30)
        p = lst.getsockname()[1]
        reply = self.cmd(f"PORT 127,0,0,1,{p >> 8},{p & 255}")
        assert reply.startswith(b"200 "), reply
        return lst

    def store(self, name, data):
        """STOR over a fresh data connection; returns (150 line, final reply)."""
        lst = self.open_port()
        conn, _ = lst.accept()
        lst.close()
        self.send(f"STOR {name}\r\n")
        conn.sendall(data)
        conn.close()
        first = self.read_reply()
        return first, (self.read_reply() if first.startswith(b"150") else b"")

    def retrieve(self, name, command="RETR"):
        """RETR (or LIST/NLST) over a fresh data connection; returns (data, final reply)."""
        lst = self.open_port()
        conn, _ = lst.accept()
        lst.close()
        self.send(f"{command} {name}\r\n" if name else f"{command}\r\n")
        chunks = []
        while True:
            b = conn.recv(1 << 20)
            if not b:
                break
            chunks.append(b)
        conn.close()
        first = self.read_reply()
        final = self.read_reply() if first.startswith(b"150") else first
        return b"".join(chunks), final

    def read_all(self):
        data = self.buf
        self.buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        self.sock.close()


class Service:
    def __init__(self, slots=4, auth="none", thread=None, server=None, logging=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="kle2e.")
        self.state = os.path.join(self.dir, "state")
        self.port = free_port()
        self.shm = f"KLTEST_{os.getpid()}_{random.randrange(1 << 30)}"
        self.slots = slots
        out = subprocess.run(
            [SETUP, "--state", self.state, "--port", str(self.port), "--shm", self.shm, "--slots", str(slots),
             "--auth", auth], check=True, capture_output=True, text=True).stdout
        self.env = dict(os.environ)
        for line in out.splitlines():
            k, v = line.split("=", 1)
            self.env[k] = v
        self.env.update(env or {})
        self.ini = os.path.join(self.state, "vuza.ini")
        # Workers that tests leave open should not hold up the stop.
        set_ini(self.ini, "VUZA_Server", "ShutdownGrace", "2")
        for section, values in (("VUZA_Thread", thread), ("VUZA_Server", server), ("VUZA_Logging", logging)):
            for k, v in (values or {}).items():
                set_ini(self.ini, section, k, v)
        self.proc = None
        self.clients = []

    def start(self):
        self.proc = subprocess.Popen([MASTER, "--config", self.ini], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            raise RuntimeError(f"master did not start: {line!r} {err!r}")
        return self

    def connect(self, **kw):
        c = Client(self.port, **kw)
        self.clients.append(c)
        return c

    def login(self, user="backup", password="secret"):
        c = self.connect()
        greeting = c.read_reply()
        assert greeting.startswith(b"220 "), greeting
        assert c.cmd(f"USER {user}").startswith(b"331 ")
        reply = c.cmd(f"PASS {password}")
        assert reply.startswith(b"230 "), reply
        return c

    # The shared table, read straight from the segments.
    def _segment(self, k):
        size = 7049624 if k == 0 else HEADER_SIZE + 1024 * RECORD_SIZE
        fd = os.open(f"/dev/shm/{self.shm}_{k}", os.O_RDWR)
        try:
            return mmap.mmap(fd, size)
        finally:
            os.close(fd)

    def slot(self, n):
        seg = self._segment(n // 1024)
        base = HEADER_SIZE + (n % 1024) * RECORD_SIZE
        rec = seg[base:base + RECORD_SIZE]
        seg.close()
        cstr = lambda off, size: rec[off:off + size].split(b"\0", 1)[0].decode(errors="replace")
        return {
            "pid": struct.unpack_from("<i", rec, 16)[0],
            "control_socket": struct.unpack_from("<q", rec, 40)[0],
            "command": cstr(56, 9),
            "user": cstr(1652, 260),
            "client_name": cstr(1912, 512),
            "client_ip": cstr(3448, 52),
            "logged_in": struct.unpack_from("<i", rec, 1344)[0],
            "inactive_timeout": struct.unpack_from("<i", rec, 1384)[0],
            "bytes_moved": struct.unpack_from("<q", rec, 4696)[0],
            "adler32": struct.unpack_from("<I", rec, 5256)[0],
        }

    def write_record_field(self, n, offset, fmt, value):
        seg = self._segment(n // 1024)
        struct.pack_into(fmt, seg, HEADER_SIZE + (n % 1024) * RECORD_SIZE + offset, value)
        seg.close()

    def wait_slot(self, n, pred, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.slot(n)
            if pred(s):
                return s
            time.sleep(0.05)
        return self.slot(n)

    def log_dir(self):
        return os.path.join(self.state, "log")

    def logs(self, pattern=r"vuza_ftp.*\.log$"):
        return sorted(f for f in os.listdir(self.log_dir()) if re.search(pattern, f))

    def read_log(self, name):
        with open(os.path.join(self.log_dir(), name), errors="replace") as f:
            return f.read()

    def start_passd(self, users=None, iterations=None):
        """Starts a real kl_passd on this service's runtime socket with the
        given users ({name: password}; default backup/secret). Use it with
        Service(auth="passd"); stop() ends it."""
        self.passd = PassDaemon(self, users if users is not None else {"backup": "secret"}, iterations)
        return self.passd

    def stop(self):
        for c in self.clients:
            c.close()
        if getattr(self, "passd", None):
            self.passd.stop()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class PassDaemon:
    """A real kl_passd serving the PIPE_PASS socket of a Service, with its own
    password file in the state directory. Passwords reach it through the
    environment, never its command line."""

    def __init__(self, svc, users, iterations=None):
        self.svc = svc
        self.file = os.path.join(svc.state, "passd.users")
        for name, password in users.items():
            self.set_user(name, password, iterations)
        self.stderr = open(os.path.join(svc.dir, "passd.stderr"), "w")
        self.proc = subprocess.Popen([PASSD, "--passwd-file", self.file, "--config", svc.ini], env=svc.env,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.proc.stdout.readline()
        if "listening on " not in line:
            self.stop()
            raise RuntimeError(f"kl_passd did not start: {line!r}")
        self.socket = line.split("listening on ", 1)[1].strip()

    def set_user(self, name, password, iterations=None):
        cmd = [PASSD, "--passwd-file", self.file, "--set-user", name, "--password-env", "KL_TEST_PASSWORD"]
        if iterations:
            cmd += ["--iterations", str(iterations)]
        subprocess.run(cmd, env=dict(self.svc.env, KL_TEST_PASSWORD=password), check=True, capture_output=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
