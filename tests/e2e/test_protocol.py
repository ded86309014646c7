"""The control protocol, byte for byte, through a real master and worker."""
import socket
import time
import unittest

from klharness import Service

HELP = (b"214-The following commands are recognized (* =>'s unimplemented).\r\n"
        b"   USER    PASS    QUIT    PORT    TYPE    RETR    STOR    \r\n"
        b"   REST*   CWD     LIST    NLST    SITE    SYST    HELP    NOOP    \r\n"
        b"   PWD     XPWD    EPRT*   \r\n"
        b"214 End of help. Type HELP <command> for details.\r\n")


class Replies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(logging={"Log_Levels": "6"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_exact_replies(self):
        c = self.svc.login(password="TopSecret-4711")
        cases = [
            ("HELP", HELP),
            ("HELP eprt", b"214 Syntax: EPRT <sp> <d><net-prt><d><net-addr><d><tcp-port><d>; unimplemented.\r\n"),
            ("HELP user", b"214 Syntax: USER <sp> szUsername\r\n"),
            ("HELP noop", b"214 Syntax: NOOP \r\n"),
            ("HELP frob", b"502 'FROB' Command not implemented. \r\n"),
            ("", b"200 'NOOP' Command successful.\r\n"),
            ("   ", b"200 'NOOP' Command successful.\r\n"),
            ("noop", b"200 'NOOP' Command successful.\r\n"),
            ("TYPE I", b"200 Type set to I.\r\n"),
            ("type A", b"200 Type set to A.\r\n"),
            ("TYPE L 8", b"200 Type set to L (byte size 8).\r\n"),
            ("TYPE i", b"500 Syntax error, command unrecognized.\r\n"),
            ("TYPE", b"500 Syntax error, command unrecognized.\r\n"),
            ("REST 100", b"502 'REST' Command not implemented. \r\n"),
            ("FROB x", b"500 Syntax error, command unrecognized.\r\n"),
            ("USER", b"501 Syntax error in parameters or arguments.\r\n"),
            ("PORT", b"501 Syntax error in parameters or arguments.\r\n"),
            ("USER other", b"331 Password required for other.\r\n"),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), want)
        pwd = c.cmd("PWD")
        self.assertRegex(pwd, rb'^257 ".*" is current directory\.\r\n$')
        self.assertEqual(c.cmd("XPWD"), pwd)
        c.cmd("QUIT")
        c.close()

    def test_commands_before_login(self):
        c = self.svc.connect()
        c.read_reply()
        self.assertEqual(c.cmd("PASS x"), b"503 Login with USER first.\r\n")
        self.assertEqual(c.cmd("PORT 127,0,0,1,4,1"), b"530 Login incorrect. Please login with USER and PASS.\r\n")
        self.assertEqual(c.cmd("USER u"), b"331 Password required for u.\r\n")
        self.assertEqual(c.cmd("PASS"), b"530 Login incorrect. No password given.\r\n")
        c.cmd("QUIT")

    def test_overlong_line_becomes_two_commands(self):
        c = self.svc.connect()
        c.read_reply()
        first = "NOOP " + "x" * (16383 - 5)
        c.send(first + "NOOP\r\n")
        self.assertEqual(c.read_reply(), b"200 'NOOP' Command successful.\r\n")
        self.assertEqual(c.read_reply(), b"200 'NOOP' Command successful.\r\n")
        c.cmd("QUIT")

    def test_line_without_line_feed_is_not_executed(self):
        c = self.svc.connect()
        c.read_reply()
        c.send("USER never")
        c.sock.shutdown(socket.SHUT_WR)
        rest = c.read_all()
        self.assertNotIn(b"331", rest)
        self.assertTrue(rest.startswith(b"221 Service closing control connection.\r\n"), rest)

    def test_password_never_logged(self):
        c = self.svc.login(password="TopSecret-4711")
        c.cmd("QUIT")
        time.sleep(0.5)
        logs = [self.svc.read_log(n) for n in self.svc.logs()]
        self.assertTrue(any("PASS ******" in t for t in logs))
        for text in logs:
            self.assertNotIn("TopSecret-4711", text)


class MediaServerUser(unittest.TestCase):
    def test_kms_user_restrictions(self):
        with Service() as svc:
            c = svc.login(user="kms")
            self.assertEqual(c.cmd("HELP"), b"501 Syntax error in parameters or arguments.\r\n")
            self.assertEqual(c.cmd("NLST"), b"501 Syntax error in parameters or arguments.\r\n")
            self.assertEqual(c.cmd("NOOP"), b"200 'NOOP' Command successful.\r\n")
            c.cmd("QUIT")


class InactivityTimeout(unittest.TestCase):
    def test_timeout_gives_421_then_221(self):
        with Service(thread={"INACTIVE_TIMEOUT": "5"}) as svc:  # raised to the minimum of 10 s
            c = svc.connect(timeout=40)
            c.read_reply()
            self.assertEqual(svc.slot(0)["inactive_timeout"], 10)
            start = time.time()
            data = c.read_all()
            self.assertGreaterEqual(time.time() - start, 9)
            self.assertEqual(data, b"421 Service not available, closing control connection. Timeout expired.\r\n"
                                   b"221 Service closing control connection.\r\n")


if __name__ == "__main__":
    unittest.main()
