"""Savesets are never lost, mixed or falsely reported: clients that compete
for one name, reset, abort, stop reading or go away, end to end through the
master with real clients."""
import ftplib
import os
import re
import socket
import struct
import threading
import time
import unittest
import zlib

import klharness
from klharness import Service

DONE = b"226 Closing data connection. Transfer completed.\r\n"
ABORTED = b"426 Connection closed; transfer aborted. \r\n"
MiB = 1 << 20
# The big transfers are cut short by the test; under the sanitizers the
# service is slower, so less is put in their way.
BIG_MIB = int(os.environ.get("KL_E2E_BIG_MIB", "100" if "asan" in klharness.BUILD else "500"))


def leftovers(directory):
    """Temporary files of the service in a saveset directory."""
    return [n for n in os.listdir(directory) if n.startswith(".vuza.") and n != ".vuza.lock"]


def worker_logs(svc):
    """All worker logs; a log renamed at its worker's end meanwhile is read again."""
    for _ in range(50):
        try:
            return "".join(svc.read_log(n) for n in svc.logs())
        except FileNotFoundError:
            time.sleep(0.05)
    return ""


def wait_until(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def ftp_login(svc):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", svc.port, timeout=60)
    ftp.login("backup", "any")
    ftp.set_pasv(False)
    return ftp


class OneWriterPerName(unittest.TestCase):
    def test_two_clients_store_one_name_at_once(self):
        sizes = {"a": 64 * MiB, "b": 32 * MiB}
        payload = {k: os.urandom(n) for k, n in sizes.items()}
        results = {}
        decided = threading.Event()
        start = threading.Barrier(2)
        with Service(logging={"Log_Levels": "3"}) as svc:
            clients = {k: svc.login() for k in sizes}
            conns = {}
            for k, c in clients.items():
                lst = c.open_port()
                conns[k], _ = lst.accept()
                lst.close()

            def run(k):
                c, conn = clients[k], conns[k]
                start.wait()
                c.send("STOR same.img\r\n")
                first = c.read_reply()
                if not first.startswith(b"150"):
                    results[k] = first
                    conn.close()
                    decided.set()
                    return
                data = payload[k]
                conn.sendall(data[:len(data) // 2])
                decided.wait(20)  # the other one has had its answer while this one writes
                try:
                    conn.sendall(data[len(data) // 2:])
                finally:
                    conn.close()
                results[k] = c.read_reply()

            threads = [threading.Thread(target=run, args=(k,)) for k in sizes]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)

            winners = [k for k, r in results.items() if r == DONE]
            self.assertEqual(len(winners), 1, results)
            loser = "b" if winners[0] == "a" else "a"
            self.assertEqual(results[loser],
                             b"553 STOR Failed. Saveset same.img is being written by another session\r\n")
            path = os.path.join(svc.state, "write", "same.img")
            with open(path, "rb") as f:
                stored = f.read()
            self.assertTrue(stored == payload[winners[0]])
            for c in clients.values():
                c.cmd("QUIT")
            self.assertTrue(wait_until(lambda: worker_logs(svc).count("CloseLog:") == 2))
            logged = {int(v) for v in re.findall(r"vuza_fs_stor: adler32:(\d+)", worker_logs(svc))}
            self.assertIn(zlib.adler32(stored), logged)
            self.assertEqual(leftovers(os.path.join(svc.state, "write")), [])

    def test_retr_of_a_saveset_being_written_is_refused(self):
        with Service() as svc:
            writer = svc.login()
            lst = writer.open_port()
            conn, _ = lst.accept()
            lst.close()
            writer.send("STOR growing.img\r\n")
            self.assertTrue(writer.read_reply().startswith(b"150"))
            conn.sendall(os.urandom(MiB))
            reader = svc.login()
            data, final = reader.retrieve("write/growing.img")
            self.assertEqual((data, final),
                             (b"", b"553 RETR Failed. Saveset growing.img is being written by another session\r\n"))
            conn.close()
            self.assertEqual(writer.read_reply(), DONE)
            data, final = reader.retrieve("write/growing.img")
            self.assertEqual((len(data), final), (MiB, DONE))


class PipeNames(unittest.TestCase):
    def test_second_stor_to_one_pipe_is_refused(self):
        data = os.urandom(4 * MiB)
        with Service() as svc:
            pipe = os.path.join(svc.state, "pipes", "shared")
            first, second = svc.login(), svc.login()
            for c in (first, second):
                self.assertTrue(c.cmd("CWD PIPE timeout=20").startswith(b"250 "))
            lst = first.open_port()
            conn, _ = lst.accept()
            lst.close()
            first.send("STOR shared\r\n")
            self.assertTrue(wait_until(lambda: os.path.exists(pipe)))
            got = []

            def reader():
                with open(pipe, "rb") as f:
                    got.append(f.read())

            t = threading.Thread(target=reader)
            t.start()
            self.assertTrue(first.read_reply().startswith(b"150"))
            conn.sendall(data[:MiB])
            refused, _ = second.store("shared", b"interleaved")
            self.assertEqual(refused, b"553 STOR Failed. pipe shared is in use\r\n")
            conn.sendall(data[MiB:])
            conn.close()
            self.assertEqual(first.read_reply(), DONE)
            t.join(30)
            self.assertEqual(got, [data])


class FailedStor(unittest.TestCase):
    def test_reset_keeps_the_previous_saveset(self):
        good = os.urandom(8 * MiB)
        with Service() as svc:
            c = svc.login()
            self.assertEqual(c.store("kept.img", good)[1], DONE)
            lst = c.open_port()
            conn, _ = lst.accept()
            lst.close()
            c.send("STOR kept.img\r\n")
            self.assertTrue(c.read_reply().startswith(b"150"))
            conn.sendall(os.urandom(3 * MiB))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()  # a reset in the middle of the backup
            final = c.read_reply()
            self.assertTrue(final.startswith(b"553 STOR Failed. "), final)
            self.assertIn(b"10054", final)
            write = os.path.join(svc.state, "write")
            with open(os.path.join(write, "kept.img"), "rb") as f:
                self.assertTrue(f.read() == good)
            self.assertEqual(leftovers(write), [])
            self.assertEqual(c.cmd("NOOP")[:4], b"200 ")
            c.cmd("QUIT")
            events = os.path.join(svc.log_dir(), "events.log")

            def logged():
                if not os.path.exists(events):
                    return False
                with open(events) as f:
                    return "553 STOR Failed." in f.read()

            self.assertTrue(wait_until(logged))


class Abort(unittest.TestCase):
    def test_abor_during_big_retr_and_stor(self):
        with Service() as svc:
            write = os.path.join(svc.state, "write")
            sparse_file(os.path.join(write, "big.img"), BIG_MIB * MiB)
            ftp = ftp_login(svc)

            conn = ftp.transfercmd("RETR write/big.img")
            got = 0
            while got < 4 * MiB:
                got += len(conn.recv(MiB))
            t0 = time.monotonic()
            reply = ftp.abort()
            self.assertLess(time.monotonic() - t0, 1.0)
            conn.close()
            self.assertEqual(reply, ABORTED.decode().rstrip("\r\n"))
            self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))

            conn = ftp.transfercmd("STOR fresh.img")
            stop = threading.Event()

            def sender():
                chunk = bytes(MiB)
                try:
                    for _ in range(BIG_MIB):
                        if stop.is_set():
                            break
                        conn.sendall(chunk)
                except OSError:
                    pass

            t = threading.Thread(target=sender)
            t.start()
            time.sleep(0.5)
            t0 = time.monotonic()
            reply = ftp.abort()
            self.assertLess(time.monotonic() - t0, 1.0)
            stop.set()
            t.join(30)
            conn.close()
            self.assertEqual(reply, ABORTED.decode().rstrip("\r\n"))
            self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
            self.assertFalse(os.path.exists(os.path.join(write, "fresh.img")))
            self.assertEqual(leftovers(write), [])
            ftp.quit()


class StuckClients(unittest.TestCase):
    def test_client_that_stops_reading_fails_after_data_timeout(self):
        # DATA_TIMEOUT cannot be set below 10 s; the test runs it at 5 s.
        with Service(thread={"DATA_TIMEOUT": "10"}, env={"KL_WAIT_DATA_TIMEOUT_MS": "5000"}) as svc:
            sparse_file(os.path.join(svc.state, "write", "big.img"), BIG_MIB * MiB)
            c = svc.login()
            pid = svc.slot(0)["pid"]
            lst = c.open_port()
            conn, _ = lst.accept()  # never read
            lst.close()
            c.send("RETR write/big.img\r\n")
            self.assertTrue(c.read_reply().startswith(b"150"))
            t0 = time.monotonic()
            final = c.read_reply()
            took = time.monotonic() - t0
            self.assertTrue(final.startswith(b"553 RETR Failed. "), final)
            self.assertIn(b"10060", final)
            self.assertGreater(took, 4.0)
            self.assertLess(took, 10.0)
            conn.close()
            self.assertTrue(c.cmd("QUIT").startswith(b"221 "))
            self.assertTrue(wait_until(lambda: svc.slot(0)["pid"] != pid))

    def test_pipe_wait_without_timeout_ends_when_the_client_goes_away(self):
        with Service(logging={"Log_Levels": "3"}) as svc:
            c = svc.login()
            pid = svc.slot(0)["pid"]
            self.assertTrue(c.cmd("CWD PIPE").startswith(b"250 "))  # no time-out: waits for the reader
            lst = c.open_port()
            conn, _ = lst.accept()
            lst.close()
            c.send("STOR nobody_reads\r\n")
            time.sleep(0.5)
            c.close()
            conn.close()
            self.assertTrue(wait_until(lambda: svc.slot(0)["pid"] != pid, timeout=10))
            self.assertFalse(os.path.exists(os.path.join(svc.state, "pipes", "nobody_reads")))


class Listing(unittest.TestCase):
    def test_forged_names_big_files_and_links(self):
        with Service() as svc:
            write = os.path.join(svc.state, "write")
            with open(os.path.join(write, "evil\r\n 01-01-70  12:00 AM        1  fake"), "wb") as f:
                f.write(b"x")
            sparse_file(os.path.join(write, "big3g.img"), 3 << 30)
            os.symlink("/etc/passwd", os.path.join(write, "link"))
            c = svc.login()
            self.assertTrue(c.cmd(f"CWD {write}").startswith(b"250 "))
            data, final = c.retrieve("", command="LIST")
            self.assertEqual(final, DONE)
            lines = data.split(b"\r\n")[:-1]
            self.assertEqual(len(lines), 4, lines)  # ., .., big3g.img, the forged name on one line
            self.assertTrue(any(l.endswith(b" 3221225472  big3g.img   ") for l in lines), lines)
            self.assertTrue(any(b"evil?? 01-01-70" in l for l in lines), lines)
            names, final = c.retrieve("", command="NLST")
            self.assertEqual(final, DONE)
            self.assertEqual(sorted(names.split(b"\r\n")[:-1]),
                             [b"big3g.img", b"evil?? 01-01-70  12:00 AM        1  fake"])
            c.cmd("QUIT")


class SyncOnClose(unittest.TestCase):
    def stor_and_trace(self, setting):
        with Service(thread={"SYNC_ON_CLOSE": setting}, logging={"Log_Levels": "3"}) as svc:
            c = svc.login()
            pid = svc.slot(0)["pid"]
            trace = os.path.join(svc.dir, "strace.out")
            tracer = None
            try:
                import subprocess
                tracer = subprocess.Popen(["strace", "-qq", "-e", "trace=fdatasync,fsync,sendto,write",
                                           "-e", "signal=none", "-o", trace, "-p", str(pid)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                if tracer.poll() is not None:
                    tracer = None
            except OSError:
                tracer = None
            first, final = c.store("synced.img", os.urandom(16 * MiB))
            self.assertEqual(final, DONE)
            c.cmd("QUIT")
            self.assertTrue(wait_until(lambda: svc.slot(0)["pid"] != pid))
            log = worker_logs(svc)
            syscalls = None
            if tracer:
                tracer.wait(10)
                with open(trace) as f:
                    syscalls = f.read()
            return log, syscalls

    def test_fdatasync_before_226_and_not_when_off(self):
        log, syscalls = self.stor_and_trace("TRUE")
        flushed = log.find("synced.img stored and flushed to disk")
        self.assertGreaterEqual(flushed, 0, log)
        self.assertGreater(log.find("[226 Closing data connection", flushed), flushed)
        if syscalls is not None:
            sync_at = syscalls.find("fdatasync(")
            self.assertGreaterEqual(sync_at, 0, syscalls)
            self.assertGreater(syscalls.find("226 Closing data connection", sync_at), sync_at)

        log, syscalls = self.stor_and_trace("FALSE")
        self.assertIn("SYNC_ON_CLOSE is off", log)
        self.assertNotIn("stored and flushed to disk", log)
        if syscalls is not None:
            self.assertNotIn("fdatasync(", syscalls)


if __name__ == "__main__":
    unittest.main()
