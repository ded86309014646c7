"""Aborting workers from outside with kl_vuza_abort, through a real master."""
import os
import stat
import subprocess
import time
import unittest

import klharness
from klharness import Service

ABORT = os.path.join(klharness.BUILD, "tools", "abort", "kl_vuza_abort")
ABORT_LINE = b"520 Operation aborted by Redude Server.\r\n"
EOM_RESPONSIBLE_OFFSET = 5248


def sem_path(pid, action=2):
    return f"/dev/shm/sem.EventObject{action}_{pid}"


def abort(*args):
    return subprocess.run([ABORT, *map(str, args)], capture_output=True, text=True, timeout=120)


def wait_until(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def worker_log(svc, pid):
    """Text of the worker's log, whatever name it was given at close."""
    names = [n for n in svc.logs() if f"_{pid}" in n]
    return "".join(svc.read_log(n) for n in names)


class AbortWorker(unittest.TestCase):
    def setUp(self):
        self.svc = Service(logging={"Log_Levels": "6"}).start()
        self.addCleanup(self.svc.stop)

    def test_idle_worker_gets_520_and_ends(self):
        c = self.svc.login()
        self.addCleanup(c.close)
        pid = self.svc.slot(0)["pid"]
        st = os.stat(sem_path(pid))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)  # only the service's account may abort

        r = abort(pid, 10)
        self.assertEqual((r.returncode, r.stdout.split(" ")[0]), (0, "0"), r)
        self.assertEqual(c.read_all(), ABORT_LINE)  # the line, then the connection closes
        s = self.svc.wait_slot(0, lambda s: s["pid"] == 0)
        self.assertEqual((s["pid"], s["command"]), (0, "EXIT"))
        self.assertTrue(wait_until(lambda: process_gone(pid)))
        self.assertFalse(os.path.exists(sem_path(pid)))

        self.assertTrue(wait_until(lambda: "CloseLog:" in worker_log(self.svc, pid)))
        log = worker_log(self.svc, pid)
        for line in ("VUZA: EVENT SIGNALING established.", "PerformAction:: DATA connection already closed",
                     "PerformAction:: Abort message sent to control connection successfuly."):
            self.assertIn(line, log)
        self.assertNotIn("VUZA Process Exiting.", log)  # ended by the abort, not by the session
        with open(os.path.join(self.svc.log_dir(), "events.log")) as f:
            self.assertIn("2005 520 Operation aborted by Redude Server.", f.read())

        # The service goes on serving.
        c2 = self.svc.connect()
        self.addCleanup(c2.close)
        self.assertTrue(c2.read_reply().startswith(b"220 "))
        c2.cmd("QUIT")

    def test_normal_end_removes_the_semaphore(self):
        c = self.svc.login()
        self.addCleanup(c.close)
        pid = self.svc.slot(0)["pid"]
        self.assertTrue(os.path.exists(sem_path(pid)))
        c.cmd("QUIT")
        self.assertTrue(wait_until(lambda: process_gone(pid)))
        self.assertFalse(os.path.exists(sem_path(pid)))
        self.assertEqual(abort(pid, 5).returncode, 2)

    def test_end_of_media_worker_closes_connections_but_is_not_ended(self):
        c = self.svc.login()
        self.addCleanup(c.close)
        pid = self.svc.slot(0)["pid"]
        self.svc.write_record_field(0, EOM_RESPONSIBLE_OFFSET, "<i", 1)
        r = abort(pid, 10)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(c.read_all(), ABORT_LINE)
        # The main thread was left running: it sees its connection end and
        # closes the session itself.
        self.assertTrue(wait_until(lambda: "CloseLog:" in worker_log(self.svc, pid)))
        log = worker_log(self.svc, pid)
        eom = log.find("PerformAction:: EOM responcible process - do not exit till EOM finished")
        self.assertGreaterEqual(eom, 0, log)
        self.assertGreater(log.find("VUZA Process Exiting."), eom)
        self.assertNotIn("call cm_syslog", log)
        self.assertTrue(wait_until(lambda: process_gone(pid)))
        self.assertFalse(os.path.exists(sem_path(pid)))

    def test_abort_during_long_stor(self):
        c = self.svc.login()
        self.addCleanup(c.close)
        pid = self.svc.slot(0)["pid"]
        lst = c.open_port()
        data_conn, _ = lst.accept()
        lst.close()
        self.addCleanup(data_conn.close)
        c.send("STOR big.img\r\n")
        self.assertTrue(c.read_reply().startswith(b"150 "))
        chunk = os.urandom(1 << 20)
        for _ in range(8):
            data_conn.sendall(chunk)
        write = os.path.join(self.svc.state, "write")
        target = os.path.join(write, "big.img")
        self.assertTrue(wait_until(lambda: self.svc.slot(0)["bytes_moved"] > 0))

        r = abort(pid, 10)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(c.read_all(), ABORT_LINE)
        self.assertTrue(wait_until(lambda: process_gone(pid)))
        self.assertFalse(os.path.exists(sem_path(pid)))
        s = self.svc.wait_slot(0, lambda s: s["pid"] == 0)
        self.assertEqual(s["command"], "EXIT")
        # Nothing half-written shows under the saveset's name, and nothing of
        # it is left in the directory.
        self.assertFalse(os.path.exists(target))
        self.assertEqual([n for n in os.listdir(write) if n.startswith(".vuza.") and n != ".vuza.lock"], [])
        self.assertTrue(wait_until(lambda: "CloseLog:" in worker_log(self.svc, pid)))
        log = worker_log(self.svc, pid)
        self.assertNotIn("vuza_fs_stor: adler32:", log)  # no checksum of a finished transfer
        self.assertNotIn("226 Closing data connection", log)


class AbortTool(unittest.TestCase):
    def test_results(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [
            ([gone.pid, 5], 2),
            ([gone.pid], 2),
            ([os.getpid(), 0], 1),
            ([os.getpid(), 3601], 1),
            (["12x"], 1),
            (["-3"], 1),
            ([], 1),
            ([1, 2, 3], 1),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = abort(*args)
                self.assertEqual(r.returncode, want, r)
                self.assertTrue(r.stdout.startswith(f"{want} "), r.stdout)

    def test_verbose_shows_the_signalling_steps(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        r = abort("-v", gone.pid, 5)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"SendSignal: Cannot open event object: [/EventObject2_{gone.pid}]", r.stderr)
        self.assertNotIn("SendSignal", abort(gone.pid, 5).stderr)


if __name__ == "__main__":
    unittest.main()
