"""COM authorization of file-system transfers with the real kbc_com_interface."""
import os
import shutil
import unittest

import klharness
from klharness import Service

KBC = os.path.join(klharness.BUILD, "tools", "kbc_com_interface", "kbc_com_interface")
DONE = b"226 Closing data connection. Transfer completed.\r\n"


class ComAuthorization(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(server={"AuthOn": "TRUE"})
        bindir = os.path.join(cls.svc.state, "bin")
        shutil.copy(KBC, os.path.join(bindir, "kbc_com_interface"))
        with open(os.path.join(bindir, "kbc_com_interface.rules"), "w") as f:
            f.write("auth_write * allowed* - allow\n"
                    "auth_read * write/allowed* - allow\n"
                    "* * * * deny\n")
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_allowed_saveset_is_stored_and_read_back(self):
        c = self.svc.login()
        self.assertEqual(c.store("allowed1.img", b"payload")[1], DONE)
        self.assertEqual(c.retrieve("write/allowed1.img"), (b"payload", DONE))
        c.cmd("QUIT")

    def test_denied_saveset_ends_session_without_221(self):
        c = self.svc.login()
        lst = c.open_port()
        conn, _ = lst.accept()
        c.send("STOR secret.img\r\n")
        rest = c.read_all()
        conn.close()
        self.assertTrue(rest.startswith(b"Authorization failed. "), rest)
        self.assertNotIn(b"221", rest)
        self.assertFalse(os.path.exists(os.path.join(self.svc.state, "write", "secret.img")))

    def test_shell_syntax_in_saveset_runs_nothing(self):
        marker = os.path.join(self.svc.dir, "pwned")
        for name in (f"x;touch {marker}", f"$(touch {marker})", f"`touch {marker}`", f"'\";touch {marker};'"):
            c = self.svc.login()
            lst = c.open_port()
            conn, _ = lst.accept()
            c.send(f"STOR {name}\r\n")
            rest = c.read_all()
            conn.close()
            self.assertTrue(rest.startswith(b"Authorization failed. "), rest)
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
