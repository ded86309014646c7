"""Operating the service: side-by-side services, the metrics endpoint and the
command lines of every program, through real processes."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import klharness
from klharness import Client, Service, free_port, set_ini

DONE = b"226 Closing data connection. Transfer completed.\r\n"
TOOLS = os.path.join(klharness.BUILD, "tools")
PROGRAMS = [
    klharness.MASTER,
    klharness.WORKER,
    klharness.PASSD,
    klharness.SETUP,
    os.path.join(TOOLS, "abort", "kl_vuza_abort"),
    os.path.join(TOOLS, "kbc_com_interface", "kbc_com_interface"),
    os.path.join(TOOLS, "kms_sim", "kms_simctl"),
    os.path.join(TOOLS, "kl_kbc_com", "kl_kbc_com"),
    os.path.join(TOOLS, "kms_operator", "kl_kms_operator"),
    os.path.join(TOOLS, "crypt_password", "kl_crypt_password"),
    os.path.join(TOOLS, "dedup_server", "kl_dedup_server"),
    os.path.join(TOOLS, "osclt_admin", "kl_osclt_admin"),
]


class StateDir:
    """A state directory made by kl_setup with its own defaults (no --shm),
    and a master started on it."""

    def __init__(self, root, name):
        self.state = os.path.join(root, name)
        self.port = free_port()
        self.setup_out = self.setup()
        self.env = dict(os.environ)
        for line in self.setup_out.splitlines():
            k, v = line.split("=", 1)
            self.env[k] = v
        self.ini = os.path.join(self.state, "vuza.ini")
        set_ini(self.ini, "VUZA_Server", "ShutdownGrace", "2")
        self.proc = None

    def setup(self, *extra):
        return subprocess.run([klharness.SETUP, "--state", self.state, "--port", str(self.port), *extra],
                              check=True, capture_output=True, text=True).stdout

    def shm_name(self):
        with open(self.ini) as f:
            return re.search(r"^SharedMemName=(.*)$", f.read(), re.M).group(1)

    def start_master(self, *extra):
        return subprocess.Popen([klharness.MASTER, "--config", self.ini, *extra], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def start(self):
        self.proc = self.start_master()
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"master did not start: {line!r} {self.proc.stderr.read()!r}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=40)
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()


def login(port):
    c = Client(port)
    assert c.read_reply().startswith(b"220 ")
    assert c.cmd("USER backup").startswith(b"331 ")
    assert c.cmd("PASS any").startswith(b"230 ")
    return c


class SideBySide(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="klop.")
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_two_state_directories_serve_side_by_side(self):
        a, b = StateDir(self.root, "a"), StateDir(self.root, "b")
        self.assertNotEqual(a.shm_name(), b.shm_name())
        for s in (a, b):
            self.services.append(s.start())
        for s in (a, b):
            data = os.urandom(1 << 20) + s.state.encode()
            c = login(s.port)
            self.assertEqual(c.store("set.img", data)[1], DONE)
            got, final = c.retrieve("write/set.img")
            self.assertEqual(final, DONE)
            self.assertEqual(got, data)
            with open(os.path.join(s.state, "write", "set.img"), "rb") as f:
                self.assertEqual(f.read(), data)
            c.close()

    def test_a_state_directory_keeps_its_name_and_refuses_a_second_service(self):
        a = StateDir(self.root, "a")
        name = a.shm_name()
        self.assertRegex(name, r"^VUZA_SHAREDMEM_[0-9a-f]{8}$")
        a.setup()
        self.assertEqual(a.shm_name(), name)
        a.setup("--force")
        self.assertEqual(a.shm_name(), name)
        self.services.append(a.start())
        # A second master on the same state directory (another port) is
        # refused and told whose table it is.
        second = a.start_master("--port", str(free_port()))
        out, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"/{name}_0 belongs to a running service", err)
        self.assertIn(f"state directory {a.state}, port {a.port}, pid {a.proc.pid}", err)
        # The running service is untouched.
        c = login(a.port)
        self.assertEqual(c.store("after.img", b"x" * 1000)[1], DONE)
        c.close()


def http_request(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read().decode()
    finally:
        conn.close()


SAMPLE = re.compile(r'^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? -?[0-9]+(\.[0-9]+)?$')


def parse_metrics(text):
    """{(name, labels-text): value}; fails on any line that is not valid
    exposition text."""
    out = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        assert SAMPLE.match(line), f"bad exposition line: {line!r}"
        key, value = line.rsplit(" ", 1)
        name, _, labels = key.partition("{")
        out[(name, labels.rstrip("}"))] = float(value)
    return out


def session_bytes(metrics, slot_label):
    for (name, labels), v in metrics.items():
        if name == "kl_stp_session_bytes" and slot_label in labels:
            return v, labels
    return None, None


class Metrics(unittest.TestCase):
    def setUp(self):
        self.mport = free_port()
        self.svc = Service(server={"MetricsAddress": f"127.0.0.1:{self.mport}"}, thread={"VUZA_BUFSIZE": "64"})
        self.svc.start()

    def tearDown(self):
        self.svc.stop()

    def scrape(self):
        status, ctype, body = http_request(self.mport, "GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        return parse_metrics(body)

    def test_a_stor_shows_its_session_with_a_growing_byte_count(self):
        c = self.svc.login()
        lst = c.open_port()
        c.send("STOR grow.img\r\n")
        conn, _ = lst.accept()
        lst.close()
        self.assertTrue(c.read_reply().startswith(b"150 "))
        seen = []
        for _ in range(3):
            conn.sendall(os.urandom(256 << 10))
            deadline = time.time() + 20
            while time.time() < deadline:
                m = self.scrape()
                b, labels = session_bytes(m, 'command="STOR"')
                if b is not None and (not seen or b > seen[-1]):
                    break
                time.sleep(0.05)
            self.assertIsNotNone(b, m)
            self.assertEqual(m[("kl_stp_sessions", 'state="stor"')], 1)
            self.assertEqual(m[("kl_stp_transfers_started_total", 'command="STOR"')], 1)
            self.assertIn('user="backup"', labels)
            self.assertIn('client="127.0.0.1"', labels)
            seen.append(b)
        self.assertEqual(seen, sorted(set(seen)), seen)
        # The rate is measured between two reads at least half a second apart.
        conn.sendall(os.urandom(256 << 10))
        time.sleep(1)
        m = self.scrape()
        rates = [v for (n, l), v in m.items() if n == "kl_stp_session_rate_bytes_per_second" and "STOR" in l]
        self.assertEqual(len(rates), 1)
        self.assertGreater(rates[0], 0)
        conn.close()
        self.assertEqual(c.read_reply(), DONE)
        m = self.scrape()
        self.assertEqual(m[("kl_stp_transfers_succeeded_total", 'command="STOR"')], 1)
        self.assertEqual(m[("kl_stp_bytes_stored_total", "")], 4 * (256 << 10))
        self.assertEqual(m[("kl_stp_sessions", 'state="idle"')], 1)
        # A restore and a failed restore are counted as such.
        data, final = c.retrieve("write/grow.img")
        self.assertEqual(final, DONE)
        _, final = c.retrieve("write/missing.img")
        self.assertTrue(final.startswith(b"553 "), final)
        m = self.scrape()
        self.assertEqual(m[("kl_stp_transfers_started_total", 'command="RETR"')], 2)
        self.assertEqual(m[("kl_stp_transfers_succeeded_total", 'command="RETR"')], 1)
        self.assertEqual(m[("kl_stp_transfers_failed_total", 'command="RETR"')], 1)
        self.assertEqual(m[("kl_stp_bytes_restored_total", "")], len(data))

    def test_hostile_user_names_stay_inside_their_label(self):
        c = self.svc.connect()
        c.read_reply()
        c.cmd('USER a"b\\c\x01' + "\xe9" * 3 + "x" * 300)
        m = self.scrape()
        self.assertEqual(m[("kl_stp_sessions", 'state="login"')], 1)
        _, labels = session_bytes(m, 'slot="0"')
        user = re.search(r'user="((?:[^"\\]|\\.)*)"', labels).group(1)
        self.assertTrue(user.startswith('a\\"b\\\\c?'), user)
        self.assertLessEqual(len(user), 140)

    def test_refuses_anything_but_get_metrics(self):
        cases = [
            ("POST", "/metrics", 405),
            ("PUT", "/metrics", 405),
            ("DELETE", "/metrics", 405),
            ("HEAD", "/metrics", 405),
            ("GET", "/", 404),
            ("GET", "/metrics/x", 404),
            ("GET", "/../metrics", 404),
            ("GET", "/metrics?x=1", 200),
        ]
        for method, path, want in cases:
            with self.subTest(method=method, path=path):
                status, _, _ = http_request(self.mport, method, path)
                self.assertEqual(status, want)

    def test_junk_and_silent_clients_do_not_stop_the_endpoint_or_the_service(self):
        junk = socket.create_connection(("127.0.0.1", self.mport), timeout=20)
        junk.sendall(b"\x00\xff" * 5000 + b"\r\n\r\n")
        silent = socket.create_connection(("127.0.0.1", self.mport), timeout=20)
        # The silent client holds the endpoint for its read time-out at most.
        t0 = time.time()
        self.scrape()
        self.assertLess(time.time() - t0, 15)
        c = self.svc.login()
        self.assertEqual(c.store("still.img", b"y" * 4096)[1], DONE)
        junk.close()
        silent.close()


    def test_a_worker_started_during_a_scrape_does_not_inherit_its_connection(self):
        scrape = socket.create_connection(("127.0.0.1", self.mport), timeout=20)
        scrape.sendall(b"GET /metrics HTTP/1.1\r\n")  # and then nothing: the endpoint waits
        time.sleep(0.5)
        c = self.svc.connect()
        greeting = c.read_reply().decode()
        pid = int(re.search(r"PID: (\d+)", greeting).group(1))

        def sockets_of_port(port):
            inodes = set()
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                with open(table) as f:
                    for line in f.readlines()[1:]:
                        fields = line.split()
                        if int(fields[1].rsplit(":", 1)[1], 16) == port:
                            inodes.add(fields[9])
            return inodes

        metrics_inodes = sockets_of_port(self.mport)
        held = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                held.add(link[8:-1])
        self.assertTrue(held, "the worker holds its control connection")
        self.assertFalse(held & metrics_inodes, (held, metrics_inodes))
        scrape.close()


class MetricsOff(unittest.TestCase):
    def test_nothing_listens_without_the_setting_and_a_bad_address_is_reported(self):
        with Service() as svc:
            self.assertFalse(any("metrics" in svc.read_log(f) for f in svc.logs(r"vuza_main.*\.log$")))
        svc = Service(server={"MetricsAddress": "127.0.0.1:99999"})
        try:
            svc.start()
            c = svc.login()
            self.assertEqual(c.store("a.img", b"z")[1], DONE)
            text = "".join(svc.read_log(f) for f in svc.logs(r"vuza_main.*\.log$"))
            self.assertIn("metrics are off: MetricsAddress 127.0.0.1:99999", text)
        finally:
            svc.stop()


class CommandLines(unittest.TestCase):
    def test_help_version_and_unknown_options(self):
        for prog in PROGRAMS:
            name = os.path.basename(prog)
            with self.subTest(program=name, arg="--help"):
                p = subprocess.run([prog, "--help"], capture_output=True, text=True, timeout=20)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("Usage", p.stdout)
                self.assertEqual(p.stderr, "")
            with self.subTest(program=name, arg="--version"):
                p = subprocess.run([prog, "--version"], capture_output=True, text=True, timeout=20)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertRegex(p.stdout, rf"^{name} \S+ Build: \S+\n$")
            for bad in ("--bogus", "-Z", "--help-me"):
                with self.subTest(program=name, arg=bad):
                    p = subprocess.run([prog, bad], capture_output=True, text=True, timeout=20)
                    self.assertEqual(p.returncode, 2, (p.stdout, p.stderr))
                    # One line: on standard error, or for kbc_com_interface its
                    # answer line on standard output (what the service reads).
                    lines = (p.stderr or p.stdout).splitlines()
                    self.assertEqual(len(lines), 1, (p.stdout, p.stderr))
                    self.assertIn(bad, lines[0])


if __name__ == "__main__":
    unittest.main()
