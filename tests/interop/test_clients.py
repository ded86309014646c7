"""Real FTP clients against the service: Python's ftplib and curl, active mode."""
import ftplib
import subprocess
import unittest

from klharness import Service


class FtplibSession(unittest.TestCase):
    def test_login_pwd_type_port_quit(self):
        with Service() as svc:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", svc.port, timeout=20)
            self.assertTrue(ftp.getwelcome().startswith("220 STP Service Ready."))
            self.assertTrue(ftp.login("backup", "any").startswith("230"))
            self.assertTrue(ftp.pwd())
            self.assertEqual(ftp.voidcmd("TYPE I"), "200 Type set to I.")
            ftp.set_pasv(False)
            # ftplib opens a listening socket and sends PORT; the service connects back.
            sock = ftp.makeport()
            conn, _ = sock.accept()
            conn.close()
            sock.close()
            self.assertTrue(ftp.quit().startswith("221"))


class CurlSession(unittest.TestCase):
    def test_curl_active_mode_login_and_quote(self):
        with Service() as svc:
            p = subprocess.run(
                ["curl", "-sS", "-v", "--ftp-port", "127.0.0.1", "-u", "backup:any", "-Q", "TYPE I", "-Q", "NOOP",
                 "-I", f"ftp://127.0.0.1:{svc.port}/"], capture_output=True, text=True, timeout=60)
            log = p.stderr
            self.assertIn("< 220 STP Service Ready.", log)
            self.assertIn("< 230 User logged in, proceed.", log)
            self.assertRegex(log, r'< 257 ".*" is current directory\.')
            self.assertIn("< 200 Type set to I.", log)
            self.assertIn("< 200 'NOOP' Command successful.", log)
            self.assertEqual(p.returncode, 0, log)


if __name__ == "__main__":
    unittest.main()
