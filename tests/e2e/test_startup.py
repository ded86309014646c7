"""Start-up and shutdown of workers through a real master over loopback."""
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import klharness
from klharness import Service


class GreetingAndQuit(unittest.TestCase):
    def test_greeting_quit_frees_slot_and_closes_log(self):
        with Service() as svc:
            c = svc.connect()
            greeting = c.read_reply()
            m = re.fullmatch(rb"220 STP Service Ready\. Version: (.+ Build: .+)\. PID: (\d+)\. "
                             rb"Type HELP for list of commands\.\r\n", greeting)
            self.assertIsNotNone(m, greeting)
            pid = int(m.group(2))
            self.assertEqual(svc.slot(0)["pid"], pid)
            self.assertEqual(c.cmd("QUIT"), b"221 Service closing control connection.\r\n")
            self.assertEqual(c.read_all(), b"")  # the worker closed the connection
            s = svc.wait_slot(0, lambda s: s["pid"] == 0)
            self.assertEqual((s["pid"], s["command"]), (0, "EXIT"))
            log = f"vuza_ftp_{pid}.log"
            deadline = time.time() + 5
            while time.time() < deadline and "CloseLog:" not in svc.read_log(log):
                time.sleep(0.05)
            text = svc.read_log(log)
            self.assertIn("VUZA Process Started. Initializing...", text)
            self.assertIn("CloseLog:", text)

    def test_logins_disabled_gives_only_the_421_line(self):
        with Service(server={"LoginEnabled": "FALSE"}) as svc:
            c = svc.connect()
            self.assertEqual(c.read_all(),
                             b"421 Access is disabled, contact your backup administrator. \r\n")
            s = svc.wait_slot(0, lambda s: s["pid"] == 0)
            self.assertEqual(s["command"], "EXIT")

    def test_killed_worker_has_its_slot_freed_by_the_master(self):
        with Service() as svc:
            c = svc.connect()
            c.read_reply()
            pid = svc.slot(0)["pid"]
            os.kill(pid, signal.SIGKILL)
            s = svc.wait_slot(0, lambda s: s["pid"] == 0)
            self.assertEqual((s["pid"], s["command"]), (0, "EXIT"))
            # Its abort semaphore goes with it.
            deadline = time.time() + 5
            while os.path.exists(f"/dev/shm/sem.EventObject2_{pid}") and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists(f"/dev/shm/sem.EventObject2_{pid}"))
            # The slot serves the next client.
            c2 = svc.connect()
            self.assertTrue(c2.read_reply().startswith(b"220 "))

    def test_missing_log_directory_ends_the_worker_before_greeting(self):
        svc = Service()
        try:
            with open(svc.ini) as f:
                text = f.read()
            with open(svc.ini, "w") as f:
                f.write("\n".join(l for l in text.splitlines() if not l.startswith("Log_Directory=")) + "\n")
            svc.start()
            c = svc.connect()
            self.assertEqual(c.read_all(), b"")
            # The worker left its slot as the master filled it; the master frees it.
            s = svc.wait_slot(0, lambda s: s["pid"] == 0)
            self.assertEqual((s["pid"], s["command"]), (0, "EXIT"))
        finally:
            svc.stop()

    def test_all_slots_taken_gives_421(self):
        with Service(slots=1) as svc:
            c1 = svc.connect()
            self.assertTrue(c1.read_reply().startswith(b"220 "))
            c2 = svc.connect()
            self.assertTrue(c2.read_all().startswith(b"421 "))

    def test_second_master_on_same_segments_refuses(self):
        with Service() as svc:
            p = subprocess.run([klharness.MASTER, "--config", svc.ini, "--port", str(svc.port + 10)],
                               env=svc.env, capture_output=True, text=True, timeout=20)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("running service", p.stderr)
            # The first service still works.
            self.assertTrue(svc.connect().read_reply().startswith(b"220 "))

    def test_master_that_cannot_listen_leaves_no_segments(self):
        svc = Service()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            blocker.bind(("127.0.0.1", svc.port))
            blocker.listen(1)
            p = subprocess.run([klharness.MASTER, "--config", svc.ini], env=svc.env, capture_output=True, text=True,
                               timeout=20)
            self.assertEqual(p.returncode, 1)
            self.assertIn("cannot listen on", p.stderr)
            self.assertFalse(os.path.exists(f"/dev/shm/{svc.shm}_0"))
        finally:
            blocker.close()
            svc.stop()

    def test_worker_closes_descriptors_it_did_not_ask_for(self):
        # A descriptor the master holds without close-on-exec (here one it
        # inherited itself) must not stay open in a worker.
        r, w = os.pipe()
        os.set_inheritable(w, True)
        svc = Service()
        try:
            svc.proc = subprocess.Popen([klharness.MASTER, "--config", svc.ini], env=svc.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, pass_fds=(w,))
            self.assertIn("listening", svc.proc.stdout.readline())
            pipe = f"pipe:[{os.fstat(w).st_ino}]"
            os.close(w)
            c = svc.connect()
            self.assertTrue(c.read_reply().startswith(b"220 "))
            pid = svc.slot(0)["pid"]
            held = {}
            for n in os.listdir(f"/proc/{pid}/fd"):
                try:
                    held[int(n)] = os.readlink(f"/proc/{pid}/fd/{n}")
                except OSError:
                    pass
            # The number may be in use again (the log), but not by that pipe.
            self.assertNotIn(pipe, held.values())
            self.assertIn(svc.slot(0)["control_socket"], held)
        finally:
            os.close(r)
            svc.stop()


class Stop(unittest.TestCase):
    def test_stop_with_a_busy_worker_removes_everything(self):
        svc = Service()
        try:
            svc.start()
            c = svc.login()
            pid = svc.slot(0)["pid"]
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(timeout=30), 0)
            self.assertTrue(process_gone(pid))
            self.assertFalse(os.path.exists(f"/dev/shm/sem.EventObject2_{pid}"))
            self.assertFalse(os.path.exists(f"/dev/shm/{svc.shm}_0"))
            c.close()
        finally:
            svc.stop()


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class CommandLine(unittest.TestCase):
    def test_bad_command_lines_print_usage_and_leave_table_alone(self):
        with Service() as svc:
            before = svc.slot(0)
            for args in ([], ["1", "2"], ["x1"], ["-1"], ["99999"], ["5"]):
                p = subprocess.run([klharness.WORKER] + args, env=svc.env, capture_output=True, text=True,
                                   timeout=20)
                self.assertNotEqual(p.returncode, 0, args)
                self.assertIn("Usage: KL_VUZA <PROC_NUM>. This is not a standalone program. Run KL_VUZA_MAIN first.",
                              p.stdout, args)
            self.assertEqual(svc.slot(0), before)

    def test_proc_num_1024_maps_segment_1_and_segment_0(self):
        with Service(slots=1025) as svc:
            a, b = socket.socketpair()
            svc.write_record_field(1024, 40, "<q", b.fileno())
            p = subprocess.Popen([klharness.WORKER, "1024"], env=svc.env, pass_fds=[b.fileno()])
            b.close()
            a.settimeout(20)
            greeting = a.recv(4096)
            self.assertTrue(greeting.startswith(b"220 STP Service Ready."), greeting)
            self.assertEqual(svc.slot(1024)["pid"], p.pid)
            a.sendall(b"QUIT\r\n")
            self.assertEqual(p.wait(timeout=20), 0)
            self.assertEqual(svc.slot(1024)["command"], "EXIT")
            a.close()


if __name__ == "__main__":
    unittest.main()
