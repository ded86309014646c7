"""Login through a real master, worker and password service (kl_passd), and
through small fake services where an answer or a timing is wanted that the
real one does not give."""
import os
import socket
import stat
import struct
import threading
import time
import unittest

from klharness import Service

MSG_SIZE = 1352
REFUSED = b"530 Login incorrect. Unknown user or wrong password.\r\n"


def login_reply(svc, user, password):
    """USER then PASS on a fresh connection; returns (client, PASS reply)."""
    c = svc.connect()
    assert c.read_reply().startswith(b"220 ")
    assert c.cmd(f"USER {user}").startswith(b"331 ")
    return c, c.cmd(f"PASS {password}")


def quit(c):
    c.cmd("QUIT")
    c.close()


def all_logs(svc):
    return {n: svc.read_log(n) for n in os.listdir(svc.log_dir()) if n.endswith(".log")}


class FakePassService:
    """Answers every request with (status, text) after `delay` seconds, one
    thread per connection, and notes how many requests it served at once."""

    def __init__(self, path, status=0, text=b"", delay=0.0):
        self.status, self.text, self.delay = status, text, delay
        self.lock = threading.Lock()
        self.active = self.most = self.served = 0
        self.users = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)
        msg = b""
        while len(msg) < MSG_SIZE:
            chunk = conn.recv(MSG_SIZE - len(msg))
            if not chunk:
                break
            msg += chunk
        time.sleep(self.delay)
        answer = bytearray(msg.ljust(MSG_SIZE, b"\0"))
        struct.pack_into("<i", answer, 272, self.status)
        answer[839:MSG_SIZE] = self.text.ljust(513, b"\0")
        with self.lock:
            self.active -= 1
            self.served += 1
            self.users.append(msg[:16].split(b"\0")[0])
        conn.sendall(bytes(answer))
        conn.close()

    def close(self):
        self.sock.close()


class WithPasswordService(unittest.TestCase):
    USERS = {"backup": "secret", "kms": "Media-Pw-1", "u15xxxxxxxxxxxx": "p" * 255}

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(auth="passd", logging={"Log_Levels": "6"}).start()
        cls.passd = cls.svc.start_passd(cls.USERS)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_socket_is_owner_and_group_only(self):
        mode = os.stat(self.passd.socket).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o660)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.passd.socket)).st_mode) & 0o007, 0)

    def test_good_password(self):
        c, reply = login_reply(self.svc, "backup", "secret")
        self.assertEqual(reply, b"230 User logged in, proceed.\r\n")
        self.assertEqual(c.cmd("NOOP"), b"200 'NOOP' Command successful.\r\n")
        quit(c)

    def test_refusals(self):
        cases = [
            ("backup", "Secret", REFUSED),
            ("nobody", "secret", REFUSED),
            # Longest texts that fit the message reach the service and pass.
            ("u15xxxxxxxxxxxx", "p" * 255, b"230 User logged in, proceed.\r\n"),
            # Longer ones are refused before anything is sent.
            ("u16xxxxxxxxxxxxx", "secret", b"530 Login incorrect. \r\n"),
            ("backup", "p" * 256, b"530 Login incorrect. \r\n"),
        ]
        for user, password, want in cases:
            with self.subTest(user=user, password=password[:10]):
                c, reply = login_reply(self.svc, user, password)
                self.assertEqual(reply, want)
                if not want.startswith(b"230"):
                    self.assertEqual(c.cmd("PORT 127,0,0,1,4,1"),
                                     b"530 Login incorrect. Please login with USER and PASS.\r\n")
                quit(c)

    def test_pass_before_user_and_without_password(self):
        c = self.svc.connect()
        c.read_reply()
        self.assertEqual(c.cmd("PASS secret"), b"503 Login with USER first.\r\n")
        c.cmd("USER backup")
        self.assertEqual(c.cmd("PASS"), b"530 Login incorrect. No password given.\r\n")
        quit(c)

    def test_media_server_user(self):
        c, reply = login_reply(self.svc, "kms", "Media-Pw-1")
        self.assertEqual(reply, b"230 User logged in, proceed.\r\n")
        self.assertEqual(c.cmd("HELP"), b"501 Syntax error in parameters or arguments.\r\n")
        pwd = c.cmd("PWD")
        self.assertIn(os.path.realpath(os.path.join(self.svc.state, "work")).encode(), pwd)
        quit(c)

    def test_no_log_line_holds_a_password(self):
        secrets = ["Pw-Right-7731", "Pw-Wrong-8842"]
        self.passd.set_user("logcheck", secrets[0], iterations=1000)
        c, reply = login_reply(self.svc, "logcheck", secrets[0])
        self.assertTrue(reply.startswith(b"230 "), reply)
        quit(c)
        c, reply = login_reply(self.svc, "logcheck", secrets[1])
        self.assertEqual(reply, REFUSED)
        quit(c)
        time.sleep(0.5)
        logs = all_logs(self.svc)
        self.assertTrue(any(n.startswith("passd") for n in logs), list(logs))
        joined = "\n".join(logs.values())
        self.assertIn("password [******]", joined)
        self.assertIn("login of user [logcheck]", joined)
        for text in logs.values():
            for secret in secrets:
                self.assertNotIn(secret, text)
        with open(self.passd.file) as f:
            stored = f.read()
        self.assertIn("logcheck:pbkdf2-sha256:", stored)
        for secret in secrets:
            self.assertNotIn(secret, stored)


class WithoutPasswordService(unittest.TestCase):
    def test_service_not_running(self):
        with Service(auth="passd") as svc:
            c, reply = login_reply(svc, "backup", "secret")
            self.assertEqual(reply, b"530 Access is denied. Connect to pass pipe failed.\r\n")
            quit(c)

    def test_check_switched_off(self):
        with Service() as svc:  # gv_vuza_auth = NONE
            c, reply = login_reply(svc, "anyone", "anything")
            self.assertEqual(reply, b"230 User logged in, proceed.\r\n")
            quit(c)
            time.sleep(0.3)
            self.assertTrue(any("vuza_user set to _TMP_. No password check will be done!" in t
                                for t in all_logs(svc).values()))


class WithFakeService(unittest.TestCase):
    def setUp(self):
        self.svc = Service(auth="passd").start()
        self.path = os.path.join(self.svc.state, "run", "PIPE_PASS")

    def tearDown(self):
        self.svc.stop()

    def test_refusal_without_text(self):
        fake = FakePassService(self.path, status=0, text=b"")
        try:
            c, reply = login_reply(self.svc, "backup", "secret")
            self.assertEqual(reply, b"530 Access is denied. \r\n")
            quit(c)
        finally:
            fake.close()

    def test_simultaneous_logins_take_turns(self):
        fake = FakePassService(self.path, status=1, delay=0.7)
        try:
            clients = []
            for user in ("first", "second"):
                c = self.svc.connect()
                c.read_reply()
                self.assertTrue(c.cmd(f"USER {user}").startswith(b"331 "))
                clients.append(c)
            replies = [None, None]

            def login(i):
                replies[i] = clients[i].cmd("PASS pw")

            start = time.time()
            threads = [threading.Thread(target=login, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            took = time.time() - start
            self.assertEqual(replies, [b"230 User logged in, proceed.\r\n"] * 2)
            self.assertEqual(fake.served, 2)
            self.assertEqual(fake.most, 1, "the password service was asked twice at once")
            self.assertGreaterEqual(took, 1.3)
            self.assertTrue(os.path.exists(os.path.join(self.svc.state, "work", "sem", "PASS_PIPE.sem")))
            for c in clients:
                quit(c)
        finally:
            fake.close()


if __name__ == "__main__":
    unittest.main()
