"""The control connection under careless and hostile clients, through a real
master and workers: passwords in the log, the name that is authorized,
clients that stop reading, repeated PORTs, junk, over-long lines and the
stop of the service."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import klharness
import test_login
from klharness import Service, set_ini

KBC = os.path.join(klharness.BUILD, "tools", "kbc_com_interface", "kbc_com_interface")
DONE = b"226 Closing data connection. Transfer completed.\r\n"
BYE = b"221 Service closing control connection.\r\n"
STOPPING = b"421 Service not available, closing control connection. Service is stopping.\r\n"


def files_under(top):
    for root, _, names in os.walk(top):
        for n in names:
            yield os.path.join(root, n)


def closed_by_peer(conn, timeout=5):
    """True when the other end closed conn (EOF or reset) within timeout."""
    conn.settimeout(timeout)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def listener():
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    lst.settimeout(30)
    return lst


def port_cmd(port):
    return f"PORT 127,0,0,1,{port >> 8},{port & 255}"


def wait_gone(pid, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


class PasswordNeverLogged(unittest.TestCase):
    """Every form of PASS that the command lookup accepts (and the tab forms
    it does not) is masked, at every log level."""

    # (name, line, reply to the right password). The argument begins one
    # character after the command word counted from the line start, so a
    # leading blank becomes part of the password; a tab does not separate.
    FORMS = [
        ("upper", "PASS {}", b"230 "),
        ("lower", "pass {}", b"230 "),
        ("mixed", "Pass {}", b"230 "),
        ("leading blank", " PASS {}", b"530 "),
        ("leading blanks, lower", "   pass {}", b"530 "),
        ("tab after blank", "pass \t{}", b"530 "),
        ("tab separator", "PASS\t{}", b"500 "),
        ("leading tab", "\tPASS {}", b"500 "),
    ]

    def test_no_form_reaches_any_file(self):
        password = "Zq7-never-in-a-file"
        with Service(auth="passd") as svc:
            svc.start_passd({"backup": password})
            used = []
            for level in ("0", "3", "6"):
                set_ini(svc.ini, "VUZA_Logging", "Log_Levels", level)
                for name, form, want in self.FORMS:
                    with self.subTest(level=level, form=name):
                        c = svc.connect()
                        try:
                            c.read_reply()
                            self.assertTrue(c.cmd("USER backup").startswith(b"331 "))
                            # A wrong password of the same shape is never logged either.
                            wrong = f"Wr0ng-{level}-{len(used)}"
                            used.append(wrong)
                            self.assertTrue(c.cmd(form.format(wrong)).startswith(b"5"))
                            self.assertTrue(c.cmd(form.format(password)).startswith(want))
                            self.assertEqual(c.cmd("QUIT"), BYE)
                        finally:
                            c.close()
            time.sleep(0.5)
            seen_mask = False
            for path in files_under(svc.dir):
                if not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                seen_mask |= b"PASS ******" in data
                for secret in [password] + used:
                    self.assertNotIn(secret.encode(), data, f"{secret} in {path}")
                    self.assertNotIn(secret.upper().encode(), data, f"{secret} upper-cased in {path}")
            self.assertTrue(seen_mask)


class WholeNameAuthorized(unittest.TestCase):
    def test_deny_rule_sees_the_whole_long_name(self):
        svc = Service(server={"AuthOn": "TRUE"})
        try:
            bindir = os.path.join(svc.state, "bin")
            shutil.copy(KBC, os.path.join(bindir, "kbc_com_interface"))
            with open(os.path.join(bindir, "kbc_com_interface.rules"), "w") as f:
                f.write("auth_write * *.private - deny\n"
                        "auth_write * * - allow\n"
                        "* * * * deny\n")
            svc.start()
            cases = [
                ("x" * 70 + ".private", False),  # 78 characters
                ("y" * 200 + ".private", False),
                ("z" * 78, True),
                ("short.private", False),
            ]
            for name, allowed in cases:
                with self.subTest(length=len(name), allowed=allowed):
                    c = svc.login()
                    lst = c.open_port()
                    conn, _ = lst.accept()
                    lst.close()
                    c.send(f"STOR {name}\r\n")
                    if allowed:
                        conn.sendall(b"payload")
                        conn.close()
                        self.assertTrue(c.read_reply().startswith(b"150"))
                        self.assertEqual(c.read_reply(), DONE)
                        c.cmd("QUIT")
                    else:
                        rest = c.read_all()
                        conn.close()
                        self.assertTrue(rest.startswith(b"Authorization failed. "), rest)
                    self.assertEqual(os.path.exists(os.path.join(svc.state, "write", name)), allowed)
        finally:
            svc.stop()


class StalledClients(unittest.TestCase):
    """Clients that send commands and never read their replies: each worker
    ends when a reply has waited INACTIVE_TIMEOUT (10 s, the least allowed),
    before login too, and the service goes on serving."""

    CLIENTS = 100

    def test_hundred_clients_that_never_read(self):
        with Service(slots=self.CLIENTS + 4, thread={"INACTIVE_TIMEOUT": "10"},
                     logging={"Log_Levels": "-1"}) as svc:
            socks = []
            for _ in range(self.CLIENTS):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", svc.port))
                s.setblocking(False)
                socks.append(s)
            # Enough pipelined HELPs that the replies overflow every buffer
            # between the worker and the client.
            data = b"HELP\r\n" * 25000
            sent = [0] * len(socks)
            deadline = time.time() + 30
            while time.time() < deadline and min(sent) < len(data):
                for i, s in enumerate(socks):
                    if sent[i] < len(data):
                        try:
                            sent[i] += s.send(data[sent[i]:])
                        except BlockingIOError:
                            pass
                time.sleep(0.01)
            pids = set()
            t0 = time.time()
            while time.time() - t0 < 60 and len(pids) < self.CLIENTS:
                pids |= {svc.slot(n)["pid"] for n in range(self.CLIENTS + 4)} - {0, -1}
                time.sleep(0.05)
            self.assertEqual(len(pids), self.CLIENTS)
            # INACTIVE_TIMEOUT after the last send, plus a margin for a loaded machine.
            gone = [p for p in pids if wait_gone(p, max(1, t0 + 10 + 30 - time.time()))]
            self.assertEqual(len(gone), self.CLIENTS, "workers still held by clients that do not read")
            self.assertEqual([svc.slot(n)["pid"] for n in range(self.CLIENTS + 4)], [0] * (self.CLIENTS + 4))
            for s in socks:
                s.close()
            c = svc.login()
            self.assertEqual(c.cmd("NOOP"), b"200 'NOOP' Command successful.\r\n")
            c.cmd("QUIT")


class DataConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(thread={"DATA_TIMEOUT": "10"},
                          env={"KL_WAIT_CONNECT_RETRY_MS": "2500"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_failed_port_leaves_no_data_connection(self):
        c = self.svc.login()
        a = listener()
        self.assertTrue(c.cmd(port_cmd(a.getsockname()[1])).startswith(b"200 "))
        conn_a, _ = a.accept()
        b = listener()
        closed = b.getsockname()[1]
        b.close()  # nobody listens there: the connect is refused
        self.assertTrue(c.cmd(port_cmd(closed)).startswith(b"425 "))
        self.assertTrue(closed_by_peer(conn_a), "the data connection of the earlier PORT is still open")
        conn_a.close()
        self.assertEqual(c.cmd("STOR from_a.img"), b"425 Can't open data connection.  \r\n")
        self.assertFalse(os.path.exists(os.path.join(self.svc.state, "write", "from_a.img")))
        self.assertEqual(c.cmd("QUIT"), BYE)

    def test_forty_ports_leave_one_data_connection(self):
        c = self.svc.login()
        accepted = []
        for _ in range(40):
            lst = listener()
            self.assertTrue(c.cmd(port_cmd(lst.getsockname()[1])).startswith(b"200 "))
            conn, _ = lst.accept()
            lst.close()
            accepted.append(conn)
        still_open = [conn for conn in accepted[:-1] if not closed_by_peer(conn, timeout=0.5)]
        self.assertEqual(still_open, [])
        self.assertFalse(closed_by_peer(accepted[-1], timeout=0.2))
        # The last one carries a transfer as usual.
        c.send("STOR last.img\r\n")
        accepted[-1].sendall(b"data")
        accepted[-1].close()
        self.assertTrue(c.read_reply().startswith(b"150"))
        self.assertEqual(c.read_reply(), DONE)
        for conn in accepted[:-1]:
            conn.close()
        self.assertEqual(c.cmd("QUIT"), BYE)

    def _port_that_keeps_failing(self):
        """A client port that another session's worker is already connected
        to from the data port: a PORT to it fails with "address in use" and
        is retried (2.5 s apart here)."""
        other = self.svc.login()
        lst = listener()
        p = lst.getsockname()[1]
        self.assertTrue(other.cmd(port_cmd(p)).startswith(b"200 "))
        conn, _ = lst.accept()
        return other, lst, conn, p

    def test_quit_ends_connect_retries(self):
        for stop in ("QUIT", "quit", "ABOR"):
            with self.subTest(stop=stop):
                c = self.svc.login()
                other, lst, conn, p = self._port_that_keeps_failing()
                c.send(port_cmd(p) + "\r\n")
                time.sleep(1)
                start = time.time()
                c.send(stop + "\r\n")
                reply = c.read_reply()
                self.assertLess(time.time() - start, 2.5, "the retry did not watch the control connection")
                self.assertTrue(reply.startswith(b"425 "), reply)
                if stop == "ABOR":
                    # ABOR stays a line of its own with its own reply.
                    self.assertEqual(c.read_reply(), b"500 Syntax error, command unrecognized.\r\n")
                    self.assertEqual(c.cmd("QUIT"), BYE)
                else:
                    self.assertEqual(c.read_reply(), BYE)
                other.cmd("QUIT")
                conn.close()
                lst.close()

    def test_connect_retries_end_with_the_data_timeout(self):
        c = self.svc.login()
        other, lst, conn, p = self._port_that_keeps_failing()
        start = time.time()
        reply = c.cmd(port_cmd(p))
        took = time.time() - start
        self.assertTrue(reply.startswith(b"425 "), reply)
        self.assertIn(b"data time-out", reply)
        self.assertLess(took, 10 + 3)  # 40 retries of 2.5 s would take 100 s
        self.assertEqual(c.cmd("NOOP"), b"200 'NOOP' Command successful.\r\n")
        self.assertEqual(c.cmd("QUIT"), BYE)
        other.cmd("QUIT")
        conn.close()
        lst.close()

    def test_quit_after_data_connection_reset_gets_221(self):
        c = self.svc.login()
        self.assertEqual(c.store("big.img", os.urandom(1 << 20) * 16)[1], DONE)
        for command in ("STOR reset.img", "RETR write/big.img"):
            with self.subTest(command=command):
                lst = c.open_port()
                conn, _ = lst.accept()
                lst.close()
                c.send(command + "\r\n")
                self.assertTrue(c.read_reply().startswith(b"150"))
                if command.startswith("STOR"):
                    conn.sendall(b"x" * 100000)
                else:
                    conn.recv(65536)
                # A reset of the data connection, not of the control connection.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                c.read_reply()  # the transfer's own reply
        self.assertEqual(c.cmd("QUIT"), BYE)


class LineReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def replies_until_quit(self, c):
        """Sends QUIT and returns every reply line up to the 221."""
        c.send("QUIT\r\n")
        data = c.read_all()
        self.assertTrue(data.endswith(BYE), data[-200:])
        return data.split(b"\r\n")[:-1]

    def test_line_end_at_the_buffer_end_belongs_to_the_line(self):
        # 16383 characters is the longest line; its CR LF, whole or split at
        # the buffer's end, belongs to it.
        for length in (16381, 16382, 16383):
            for pieces in ("one packet", "line end apart", "CR and LF apart"):
                with self.subTest(length=length, pieces=pieces):
                    c = self.svc.connect()
                    c.read_reply()
                    line = ("NOOP " + "x" * length)[:length]
                    if pieces == "one packet":
                        c.send(line + "\r\nNOOP\r\n")
                    elif pieces == "line end apart":
                        c.send(line)
                        time.sleep(0.2)
                        c.send("\r\nNOOP\r\n")
                    else:
                        c.send(line + "\r")
                        time.sleep(0.2)
                        c.send("\nNOOP\r\n")
                    replies = self.replies_until_quit(c)
                    self.assertEqual(replies, [b"200 'NOOP' Command successful."] * 2 +
                                     [b"221 Service closing control connection."])

    def test_pipelined_commands_get_one_reply_each_in_order(self):
        c = self.svc.connect()
        c.read_reply()
        c.send("USER a\r\nnoop\r\nHELP noop\r\nFROB\r\nTYPE I\n")
        self.assertEqual(c.read_reply(), b"331 Password required for a.\r\n")
        self.assertEqual(c.read_reply(), b"200 'NOOP' Command successful.\r\n")
        self.assertEqual(c.read_reply(), b"214 Syntax: NOOP \r\n")
        self.assertEqual(c.read_reply(), b"500 Syntax error, command unrecognized.\r\n")
        self.assertEqual(c.read_reply(), b"200 Type set to I.\r\n")
        # One byte at a time works as well.
        for ch in "NOOP\r\n":
            c.send(ch)
            time.sleep(0.01)
        self.assertEqual(c.read_reply(), b"200 'NOOP' Command successful.\r\n")
        self.assertEqual(c.cmd("QUIT"), BYE)

    def test_junk_before_login_ends_the_session_cheaply(self):
        for junk in (b"x" * (16 << 20), b"FROB 123456789\r\n" * 100000):
            with self.subTest(kind=junk[:4]):
                c = self.svc.connect(timeout=60)
                greeting = c.read_reply()
                pid = int(greeting.split(b"PID: ")[1].split(b".")[0])

                def feed():
                    try:
                        c.sock.sendall(junk)
                    except OSError:
                        pass

                t = threading.Thread(target=feed, daemon=True)
                start = time.time()
                t.start()
                data = c.read_all()
                self.assertLess(time.time() - start, 20)
                self.assertIn(b"421 Service not available, closing control connection. "
                              b"Too much unrecognized input.\r\n", data)
                self.assertTrue(wait_gone(pid, 10))
                log = [n for n in self.svc.logs(r"vuza_ftp.*\.log$") if f"_{pid}" in n]
                size = sum(os.path.getsize(os.path.join(self.svc.log_dir(), n)) for n in log)
                self.assertLess(size, 512 * 1024, log)
                c.close()
                t.join(10)

    def test_unknown_lines_after_login_are_rate_limited_in_the_log(self):
        c = self.svc.login()
        c.send("FROB\r\n" * 3000)
        for _ in range(3000):
            self.assertEqual(c.read_reply(), b"500 Syntax error, command unrecognized.\r\n")
        self.assertEqual(c.cmd("QUIT"), BYE)
        time.sleep(0.5)
        texts = [self.svc.read_log(n) for n in self.svc.logs(r"vuza_ftp.*\.log$")]
        text = next(t for t in texts
                    if "RECV: [FROB]" in t and "3000 unrecognized lines received, only the first 10 logged" in t)
        self.assertEqual(text.count("RECV: [FROB]"), 10)


class SlotOwnership(unittest.TestCase):
    def test_quick_sessions_leave_no_false_warning(self):
        with Service(slots=2) as svc:
            for _ in range(30):
                c = svc.connect()
                c.send("QUIT\r\n")
                c.read_all()
                c.close()
            time.sleep(0.5)
            main = "".join(svc.read_log(n) for n in svc.logs(r"vuza_main.*\.log$"))
            self.assertNotIn("ended without freeing its slot", main)


class LoginWaits(unittest.TestCase):
    def test_second_login_gives_up_waiting_for_a_stuck_one(self):
        svc = Service(auth="passd", env={"KL_WAIT_PASS_PIPE_SEMA_MS": "1500"}).start()
        fake = test_login.FakePassService(os.path.join(svc.state, "run", "PIPE_PASS"), status=1, delay=6)
        try:
            clients = []
            for user in ("first", "second"):
                c = svc.connect()
                c.read_reply()
                self.assertTrue(c.cmd(f"USER {user}").startswith(b"331 "))
                clients.append(c)
            clients[0].send("PASS pw\r\n")
            time.sleep(0.5)  # the first holds the turn while the service hangs
            start = time.time()
            reply = clients[1].cmd("PASS pw")
            took = time.time() - start
            self.assertEqual(reply, b"530 Access is denied. Connect to pass pipe failed.\r\n")
            self.assertLess(took, 4)
            self.assertEqual(clients[0].read_reply(), b"230 User logged in, proceed.\r\n")
            self.assertEqual(fake.served, 1, "the password service was asked without the turn")
            for c in clients:
                c.cmd("QUIT")
        finally:
            fake.close()
            svc.stop()


class StopTheService(unittest.TestCase):
    """Ctrl-C (SIGINT to the whole foreground process group), SIGTERM and
    SIGHUP all end the sessions in order."""

    def start_in_own_group(self, svc):
        # Like a terminal's foreground job: the master leads a process group
        # the test can signal as a whole.
        svc.proc = subprocess.Popen([klharness.MASTER, "--config", svc.ini], env=svc.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.assertIn("listening", svc.proc.stdout.readline())

    def test_signal_during_a_stor(self):
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                svc = Service()
                set_ini(svc.ini, "VUZA_Server", "ShutdownGrace", "15")
                try:
                    self.start_in_own_group(svc)
                    busy = svc.login()
                    idle = svc.login()
                    lst = busy.open_port()
                    conn, _ = lst.accept()
                    lst.close()
                    busy.send("STOR during_stop.img\r\n")
                    self.assertTrue(busy.read_reply().startswith(b"150"))
                    conn.sendall(b"a" * 100000)
                    worker = svc.slot(0)["pid"]
                    os.killpg(svc.proc.pid, sig)
                    start = time.time()
                    # The idle session is told at once.
                    self.assertEqual(idle.read_all(), STOPPING + BYE)
                    # The transfer goes on and gets its reply.
                    time.sleep(1)
                    conn.sendall(b"b" * 100000)
                    conn.close()
                    self.assertEqual(busy.read_reply(), DONE)
                    self.assertEqual(busy.read_all(), STOPPING + BYE)
                    self.assertEqual(svc.proc.wait(timeout=15), 0)
                    self.assertLess(time.time() - start, 15)
                    self.assertTrue(wait_gone(worker, 5))
                    with open(os.path.join(svc.state, "write", "during_stop.img"), "rb") as f:
                        self.assertEqual(f.read(), b"a" * 100000 + b"b" * 100000)
                    self.assertFalse(os.path.exists(f"/dev/shm/{svc.shm}_0"))
                    self.assertFalse(os.path.exists(f"/dev/shm/sem.EventObject2_{worker}"))
                finally:
                    svc.stop()


if __name__ == "__main__":
    unittest.main()
