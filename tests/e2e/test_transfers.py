"""Backups and restores to and from directories, end to end through the master."""
import ftplib
import io
import os
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from klharness import Service

NODATA = b"425 Can't open data connection.  \r\n"
DONE = b"226 Closing data connection. Transfer completed.\r\n"


class RealClients(unittest.TestCase):
    def test_ftplib_store_retrieve_list_replace(self):
        data = os.urandom(32 << 20)
        with Service() as svc:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", svc.port, timeout=60)
            ftp.login("backup", "any")
            ftp.set_pasv(False)
            self.assertEqual(ftp.storbinary("STOR set1.img", io.BytesIO(data), blocksize=1 << 20), DONE.decode().strip())
            out = io.BytesIO()
            ftp.retrbinary("RETR write/set1.img", out.write, blocksize=1 << 20)
            self.assertEqual(out.getvalue(), data)
            with open(os.path.join(svc.state, "write", "set1.img"), "rb") as f:
                self.assertEqual(f.read(), data)
            # A second STOR of the same name replaces the file.
            ftp.storbinary("STOR set1.img", io.BytesIO(b"short"))
            with open(os.path.join(svc.state, "write", "set1.img"), "rb") as f:
                self.assertEqual(f.read(), b"short")
            lines = []
            ftp.retrlines("LIST", lines.append)
            self.assertTrue(any(l.endswith("set1.img    ") or "set1.img" in l for l in lines), lines)
            self.assertIn("                               .           ", lines)
            self.assertEqual(ftp.nlst(), ["set1.img"])
            ftp.quit()

    def test_curl_active_upload_and_download(self):
        data = os.urandom(3 << 20)
        with Service() as svc, tempfile.TemporaryDirectory() as tmp:
            src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
            with open(src, "wb") as f:
                f.write(data)
            url = f"ftp://127.0.0.1:{svc.port}/"
            base = ["curl", "-sS", "--ftp-port", "127.0.0.1", "-u", "backup:any", "--ftp-method", "nocwd"]
            p = subprocess.run(base + ["-T", src, url + "curl.img"], capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            p = subprocess.run(base + ["-o", dst, url + "write/curl.img"], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), data)


class DispatchRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()
        with open(os.path.join(cls.svc.state, "read", "restore.img"), "wb") as f:
            f.write(b"from the read directory")
        with open(os.path.join(cls.svc.state, "write", "backup.img"), "wb") as f:
            f.write(b"from the write directory")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_retr_directory_rules(self):
        c = self.svc.login()
        cases = [
            ("write/backup.img", b"from the write directory"),
            ("write\\\\backup.img", b"from the write directory"),
            ("read/restore.img", b"from the read directory"),
            ("restore.img", b"from the read directory"),
            ("/restore.img", b"from the read directory"),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                data, final = c.retrieve(name)
                self.assertEqual((data, final), (want, DONE))
        c.cmd("QUIT")

    def test_null_target_discards_without_changing_directory(self):
        c = self.svc.login()
        before = c.cmd("PWD")
        first, final = c.store("NULL:1024:256", os.urandom(1 << 20))
        self.assertIn(b"1048576", first)
        self.assertIn(b"262144", first)
        self.assertEqual(final, DONE)
        self.assertEqual(c.cmd("PWD"), before)
        self.assertFalse(os.path.exists(os.path.join(self.svc.state, "write", "NULL:1024:256")))
        c.cmd("QUIT")

    def test_every_transfer_needs_a_new_port(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("RETR restore.img"), NODATA)
        self.assertEqual(c.cmd("LIST"), NODATA)
        self.assertEqual(c.cmd("NLST"), NODATA)
        self.assertEqual(c.cmd("STOR x"), NODATA)
        data, final = c.retrieve("restore.img")
        self.assertEqual(final, DONE)
        self.assertEqual(c.cmd("RETR restore.img"), NODATA)
        c.cmd("QUIT")

    def test_failed_retr_writes_one_event_2005(self):
        c = self.svc.login()
        data, final = c.retrieve("no-such-saveset.img")
        self.assertTrue(final.startswith(b"553 RETR Failed. "), final)
        c.cmd("QUIT")
        events = os.path.join(self.svc.state, "log", "events.log")
        deadline = time.time() + 5
        text = ""
        while time.time() < deadline:
            text = open(events).read() if os.path.exists(events) else ""
            if "no-such-saveset" in text or "553 RETR" in text:
                break
            time.sleep(0.05)
        lines = [l for l in text.splitlines() if "2005" in l and "553 RETR Failed." in l]
        self.assertEqual(len(lines), 1, text)

    def test_kms_user_may_only_cwd_dot(self):
        c = self.svc.login(user="kms")
        self.assertEqual(c.cmd("CWD ."), b"250 CWD Command successful.\r\n")
        self.assertEqual(c.cmd("CWD /tmp"),
                         b"550 CWD Failed. /tmp:Permission denied. Log in as System or REDUDE User\r\n")
        c.cmd("QUIT")

    def test_cwd_forms(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD"), b"250 CWD Command successful.\r\n")
        # The tape library of this service has no drives yet.
        self.assertEqual(c.cmd("CWD KMS:Tape0"), b"550 CWD Failed.  :1045: System error. Unknown device Tape0.\r\n")
        self.assertTrue(c.cmd("CWD /no/such/dir").startswith(b"550 CWD Failed. /no/such/dir:"))
        self.assertEqual(c.cmd(f"CWD {self.svc.state}"), b"250 CWD Command successful.\r\n")
        self.assertIn(self.svc.state.encode(), c.cmd("PWD"))
        c.cmd("QUIT")

    def test_pipe_mode_refuses_names_with_separators(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD PIPE timeout=2"), b"250 CWD Command successful.\r\n")
        first, final = c.store("sub/name", b"data")
        self.assertEqual(first, b"553 STOR Failed. KMS user is not allowed to save on this directory\r\n")
        c.cmd("QUIT")


class PipeMode(unittest.TestCase):
    def test_local_programs_read_and_write_through_pipes(self):
        data = os.urandom(4 << 20)
        with Service() as svc:
            pipes = os.path.join(svc.state, "pipes")
            c = svc.login()
            self.assertEqual(c.cmd("CWD PIPE timeout=20"), b"250 CWD Command successful.\r\n")

            # STOR: the service creates the pipe; a local reader drains it.
            got = []

            def reader():
                path = os.path.join(pipes, "to_reader")
                deadline = time.time() + 20
                while not os.path.exists(path) and time.time() < deadline:
                    time.sleep(0.02)
                with open(path, "rb") as f:
                    got.append(f.read())

            t = threading.Thread(target=reader)
            t.start()
            first, final = c.store("to_reader", data)
            t.join(30)
            self.assertTrue(first.startswith(b"150 "), first)
            self.assertEqual(final, DONE)
            self.assertEqual(got, [data])

            # RETR: a local writer creates the pipe and fills it.
            path = os.path.join(pipes, "from_writer")
            os.mkfifo(path, 0o600)

            def writer():
                with open(path, "wb") as f:
                    f.write(data)

            t = threading.Thread(target=writer)
            t.start()
            received, final = c.retrieve("from_writer")
            t.join(30)
            self.assertEqual(final, DONE)
            self.assertEqual(received, data)
            c.cmd("QUIT")


if __name__ == "__main__":
    unittest.main()
