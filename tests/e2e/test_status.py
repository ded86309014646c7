"""SYST and the SITE commands across several workers of one service."""
import os
import re
import socket
import threading
import time
import unittest

from klharness import Service

DONE = b"226 Closing data connection. Transfer completed.\r\n"
SYNTAX = b"501 Syntax error in parameters or arguments.\r\n"
CLIENT_IP = 3448


def ok200(text):
    return f"200 '{text}' Command successful.\r\n".encode()


def wait_until(pred, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def own_slot(svc):
    """Slot numbers of the active sessions, by pid."""
    return {svc.slot(n)["pid"]: n for n in range(svc.slots) if svc.slot(n)["pid"]}


class SessionPids:
    """Logs in and finds the pid of the worker of each client through the table."""

    def __init__(self, svc):
        self.svc = svc

    def login(self):
        before = set(own_slot(self.svc))
        c = self.svc.login()
        after = own_slot(self.svc)
        new = [p for p in after if p not in before]
        assert len(new) == 1, (before, after)
        c.pid, c.slot = new[0], after[new[0]]
        return c


class SlowStor:
    """A STOR whose data connection sends a small piece now and then until stopped."""

    def __init__(self, client, name, piece=4096, pause=0.05):
        self.client, self.stop, self.sent = client, threading.Event(), 0
        lst = client.open_port()
        self.conn, _ = lst.accept()
        lst.close()
        client.send(f"STOR {name}\r\n")
        self.first = client.read_reply()
        self.thread = threading.Thread(target=self._run, args=(piece, pause))
        self.thread.start()

    def _run(self, piece, pause):
        data = b"s" * piece
        while not self.stop.is_set():
            try:
                self.conn.sendall(data)
            except OSError:
                return
            self.sent += piece
            time.sleep(pause)

    def finish(self):
        self.stop.set()
        self.thread.join(10)
        self.conn.close()
        return self.client.read_reply()


def progress_line(reply, pid):
    for line in reply.decode().split("\r\n"):
        if f"PID:{pid} " in line:
            m = re.search(r"BYTES:(\d+) ELAPSED:([\d.]+)s RATE5S:(\d+)B/s WAIT:NET:(\d+)%:STORAGE:(\d+)%", line)
            assert m, line
            return line, [float(g) for g in m.groups()]
    raise AssertionError(f"no line of {pid} in {reply!r}")


class Status(unittest.TestCase):
    def setUp(self):
        # Small blocks, so that a slow client still completes some while watched.
        self.svc = Service(slots=8, thread={"VUZA_BUFSIZE": "16"}).start()
        self.pids = SessionPids(self.svc)

    def tearDown(self):
        self.svc.stop()

    def syst_header(self, reply):
        lines = reply.decode().split("\r\n")
        self.assertRegex(lines[0], r"^211-\S* STP Service status:$")
        self.assertRegex(lines[1], rf"^     Version:.+\. STP Service PID:{self.svc.proc.pid}$")
        self.assertEqual(lines[-2:], ["211 End of status.", ""])
        return lines[2:-2]

    def test_syst_alone_and_with_sessions_in_different_states(self):
        me = self.pids.login()
        host = self.svc.slot(me.slot)["client_name"]
        self.assertEqual(self.syst_header(me.cmd("SYST")),
                         [f"     1. PID:{me.pid} FROM:{host} USER:backup CMD:SYST KMS:0"])

        idle = self.pids.login()
        storing = self.pids.login()
        stor = SlowStor(storing, "status.img")
        self.assertTrue(stor.first.startswith(b"150 "), stor.first)
        lines = self.syst_header(me.cmd("syst"))
        by_pid = {int(re.search(r"PID:(\d+)", line).group(1)): line for line in lines}
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(by_pid[idle.pid], rf"^     \d\. PID:{idle.pid} FROM:{re.escape(host)} USER:backup CMD:PASS KMS:0$")
        self.assertRegex(by_pid[storing.pid], rf"^     \d\. PID:{storing.pid} FROM:.* CMD:STOR KMS:0 TARGET:status.img$")
        self.assertEqual(sorted(int(line.split(".")[0]) for line in lines), [1, 2, 3])
        self.assertEqual(stor.finish(), DONE)

    def test_kill_by_pid(self):
        me, victim = self.pids.login(), self.pids.login()
        self.assertEqual(me.cmd(f"SITE KILL {me.pid}"), ok200("Cannot terminate current thread."))
        self.assertEqual(me.cmd("SITE KILL 999999999"), ok200("Process ID not found."))
        self.assertEqual(me.cmd("SITE KILL"), SYNTAX)
        self.assertEqual(me.cmd(f"site kill {victim.pid}"), ok200("KILL"))
        self.assertIn(b"520 Operation aborted", victim.read_all())
        self.assertTrue(wait_until(lambda: process_gone(victim.pid)))
        self.assertTrue(me.cmd("NOOP").startswith(b"200 "))

    def test_kill_by_pattern(self):
        me = self.pids.login()
        others = [self.pids.login() for _ in range(2)]
        host = self.svc.slot(me.slot)["client_name"]
        self.assertEqual(me.cmd("SITE KILL REGEX USER:nobody"), ok200("Process ID not found."))
        # A pattern that does not compile kills nothing.
        self.assertEqual(me.cmd("SITE KILL REGEX (unclosed"), ok200(""))
        # A pattern that backtracks forever is cut by the match limit.
        t0 = time.time()
        self.assertEqual(me.cmd("SITE KILL REGEX (\\S*\\s*)*X$"), ok200("Process ID not found."))
        self.assertLess(time.time() - t0, 10)
        self.assertEqual(me.cmd(f"SITE KILL REGEX FROM:{host}"), ok200(""))
        for o in others:
            self.assertIn(b"520 Operation aborted", o.read_all())
            self.assertTrue(wait_until(lambda: process_gone(o.pid)))
        self.assertTrue(me.cmd("NOOP").startswith(b"200 "))
        self.assertTrue(wait_until(lambda: set(own_slot(self.svc)) == {me.pid}))
        # An empty pattern matches every other session, never the caller.
        more = [self.pids.login() for _ in range(2)]
        self.assertEqual(me.cmd("SITE KILL REGEX "), ok200(""))
        for o in more:
            self.assertIn(b"520 Operation aborted", o.read_all())
        self.assertTrue(wait_until(lambda: set(own_slot(self.svc)) == {me.pid}))
        self.assertEqual(me.cmd("SITE KILL REGEX"), ok200("Process ID not found."))
        self.assertTrue(me.cmd("NOOP").startswith(b"200 "))

    def test_login_off_and_on(self):
        me = self.pids.login()
        self.assertEqual(me.cmd("site login off"), b"200 Login disabled.\r\n")
        refused = self.svc.connect()
        self.assertEqual(refused.read_all(), b"421 Access is disabled, contact your backup administrator. \r\n")
        self.assertEqual(me.cmd("SITE LOGIN MAYBE"), SYNTAX)
        self.assertEqual(me.cmd("SITE LOGIN"), SYNTAX)
        self.assertEqual(me.cmd("SITE LOGIN ON"), b"200 Login enabled.\r\n")
        self.pids.login().cmd("QUIT")

    def test_site_refusals(self):
        me = self.pids.login()
        self.assertEqual(me.cmd("SITE"), SYNTAX)
        self.assertEqual(me.cmd("SITE FROB"), SYNTAX)
        self.assertEqual(me.cmd("SITE INQUIRE"), b"530 Login incorrect. Please login to KMS.\r\n")
        self.assertEqual(me.cmd("SITE INQUIRE FOO"), b"530 Login incorrect. Please login to KMS.\r\n")
        # No login is needed for the status.
        fresh = self.svc.connect()
        fresh.read_reply()
        self.assertTrue(fresh.cmd("SYST").startswith(b"211-"))

    def test_progress_waiting_on_network(self):
        me, storing = self.pids.login(), self.pids.login()
        stor = SlowStor(storing, "slow.img", piece=8192, pause=0.05)
        time.sleep(1.5)
        reply1 = me.cmd("SITE PROGRESS")
        self.assertTrue(reply1.startswith(b"200-Transfer progress:\r\n"), reply1)
        self.assertTrue(reply1.endswith(b"200 End of progress.\r\n"), reply1)
        line1, (bytes1, elapsed1, rate1, net1, store1) = progress_line(reply1, storing.pid)
        self.assertIn("CMD:STOR SAVESET:slow.img", line1)
        time.sleep(1.0)
        line2, (bytes2, elapsed2, rate2, net2, store2) = progress_line(me.cmd("site progress"), storing.pid)
        self.assertGreater(bytes2, bytes1)
        self.assertGreater(elapsed2, elapsed1)
        self.assertGreater(rate2, 0)
        self.assertGreaterEqual(net2, 80, line2)
        self.assertLess(store2, 20, line2)
        self.assertEqual(stor.finish(), DONE)

    def test_progress_waiting_on_storage(self):
        me, storing = self.pids.login(), self.pids.login()
        self.assertEqual(storing.cmd("CWD PIPE timeout=30"), b"250 CWD Command successful.\r\n")
        path = os.path.join(self.svc.state, "pipes", "slow_reader")
        stop = threading.Event()

        def slow_reader():
            self.assertTrue(wait_until(lambda: os.path.exists(path)))
            with open(path, "rb", buffering=0) as f:
                while not stop.is_set():
                    if not f.read(4096):
                        return
                    time.sleep(0.05)
                while f.read(1 << 20):
                    pass

        reader = threading.Thread(target=slow_reader)
        reader.start()
        lst = storing.open_port()
        conn, _ = lst.accept()
        lst.close()
        storing.send("STOR slow_reader\r\n")
        self.assertTrue(storing.read_reply().startswith(b"150 "))
        sender_done = threading.Event()

        def sender():
            try:
                conn.sendall(b"p" * (8 << 20))
            finally:
                conn.close()
                sender_done.set()

        threading.Thread(target=sender).start()
        time.sleep(2.0)
        line, (_, _, _, net, store) = progress_line(me.cmd("SITE PROGRESS"), storing.pid)
        self.assertIn("CMD:STOR", line)
        self.assertGreaterEqual(store, 70, line)
        self.assertLess(net, 30, line)
        stop.set()
        self.assertTrue(sender_done.wait(30))
        self.assertEqual(storing.read_reply(), DONE)
        reader.join(30)


class LocalClientRule(unittest.TestCase):
    def test_status_only_for_local_clients_with_authorization_on(self):
        with Service(server={"AuthOn": "TRUE"}) as svc:
            c = svc.login()
            slot = next(n for n in range(svc.slots) if svc.slot(n)["pid"])
            forbidden = b"530 Access is denied. Connection for current client forbidden\r\n"
            cases = [("192.0.2.77", forbidden), ("::ffff:127.0.0.1", b"211-"), ("127.0.0.1", b"211-")]
            for ip, want in cases:
                svc.write_record_field(slot, CLIENT_IP, "52s", ip.encode())
                with self.subTest(ip=ip):
                    self.assertTrue(c.cmd("SYST").startswith(want))
                    site = c.cmd("SITE LOGIN MAYBE")
                    self.assertEqual(site, forbidden if want == forbidden else SYNTAX)


if __name__ == "__main__":
    unittest.main()
