"""CWD to media-server devices and data stores, and STOR, RETR and LIST
through them, over the control protocol with real processes: the master,
the virtual tape library, the dedup server and the directory object store."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import klharness
from klharness import Service, set_ini

TOOLS = os.path.join(klharness.BUILD, "tools")
SIMCTL = os.path.join(TOOLS, "kms_sim", "kms_simctl")
DEDUP = os.path.join(TOOLS, "dedup_server", "kl_dedup_server")
OSADMIN = os.path.join(TOOLS, "osclt_admin", "kl_osclt_admin")
KBC = os.path.join(TOOLS, "kbc_com_interface", "kbc_com_interface")
OPERATOR = os.path.join(TOOLS, "kms_operator", "kl_kms_operator")
DONE = b"226 Closing data connection. Transfer completed.\r\n"
OK250 = b"250 CWD Command successful.\r\n"

# Record fields of the shared table read here.
KMS_SESSION, DATASTORE_SELECTED, KMS_BLOCK_SIZE, DEVICE_PREFIX, DEVICE_NAME = 1348, 1352, 1368, 3572, 3636


def record(svc, slot, offset, fmt):
    seg = svc._segment(slot // 1024)
    try:
        return struct.unpack_from(fmt, seg, klharness.HEADER_SIZE + (slot % 1024) * klharness.RECORD_SIZE + offset)[0]
    finally:
        seg.close()


def text_field(svc, slot, offset, size):
    return record(svc, slot, offset, f"{size}s").split(b"\0", 1)[0].decode()


def login(svc):
    """A logged-in client and the slot of its worker (from the greeting's PID)."""
    c = svc.connect()
    greeting = c.read_reply()
    assert greeting.startswith(b"220 "), greeting
    pid = int(greeting.split(b"PID: ", 1)[1].split(b".", 1)[0])
    assert c.cmd("USER backup").startswith(b"331 ")
    assert c.cmd("PASS secret").startswith(b"230 ")
    slot = next(n for n in range(svc.slots) if svc.slot(n)["pid"] == pid)
    return c, slot


def begin_transfer(c, line):
    """Sends a transfer command for a fresh data connection; returns that
    connection once the 150 reply has come."""
    lst = c.open_port()
    c.send(line + "\r\n")
    conn, _ = lst.accept()
    lst.close()
    reply = c.read_reply()
    assert reply.startswith(b"150 "), reply
    return conn


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def vanish(svc, c, conn):
    """The client goes away without a word: resets on both connections."""
    for s in (conn, c.sock):
        reset(s)
    svc.clients.remove(c)


def files_below(top):
    return [os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs] + \
        [os.path.join(d, x) for d, xs, _ in os.walk(top) for x in xs]


def cpio_archive(workdir, files):
    """A newc archive made by GNU cpio from {name: bytes}."""
    src = os.path.join(workdir, "src")
    os.makedirs(src, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    names = "".join(n + "\n" for n in files).encode()
    return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=names, cwd=src, check=True,
                          capture_output=True).stdout


def cpio_names(archive):
    out = subprocess.run(["cpio", "-it", "--quiet"], input=archive, check=True, capture_output=True).stdout
    return out.decode().split()


def curl(svc, cwd, *args):
    """One curl session (active mode, no CWD of its own) that selects `cwd` first."""
    p = subprocess.run(["curl", "-sS", "--ftp-port", "127.0.0.1", "--ftp-method", "nocwd", "-u", "backup:secret",
                        "-Q", f"CWD {cwd}", *args], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return p


def all_logs(svc):
    return "".join(svc.read_log(n) for n in svc.logs())


class MediaService(Service):
    """A service with a virtual tape library of two drives and three tapes,
    a short busy-retry wait and logs deep enough to show the login."""

    def __init__(self, **kw):
        kw.setdefault("logging", {"Log_Levels": "5"})
        env = dict(kw.pop("env", {}) or {})
        env.setdefault("KL_WAIT_KMS_BUSY_RETRY_MS", "20")
        super().__init__(env=env, **kw)
        self.kmslis = os.path.join(self.state, "kmslis")
        for args in (["add-drive", "Tape0"], ["add-drive", "Tape1"], ["add-tape", "VTL00001", "65536"],
                     ["add-tape", "VTL00002", "65536"], ["load", "Tape0", "VTL00001"], ["load", "Tape1", "VTL00002"]):
            self.simctl(*args)

    def simctl(self, *args):
        subprocess.run([SIMCTL, *args], env=self.env, check=True, capture_output=True)

    def segment_of(self, saveset):
        with open(os.path.join(self.kmslis, saveset + ".dat")) as f:
            first = f.readline().split()
        return int(first[first.index("SEGMENT:") + 1])


class Listings(unittest.TestCase):
    """LIST KMS and the re-creation of a lost list file, through the master."""

    @classmethod
    def setUpClass(cls):
        cls.svc = MediaService().start()
        cls.tmp = tempfile.mkdtemp(prefix="kllist.")
        # The list re-creation takes the tape id from the label's last six characters.
        for args in (["unload", "Tape0"], ["add-tape", "VT000003", "65536"], ["load", "Tape0", "VT000003"]):
            cls.svc.simctl(*args)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_media_directory_and_a_lost_list_file_recreated(self):
        files = {"a.txt": b"alpha\n" * 5000, "b.bin": os.urandom(150000), "c d.txt": b"gamma"}
        archive = cpio_archive(os.path.join(self.tmp, "l1"), files)
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0:SHARE:64"), OK250)
        _, final = c.store("ls1@host::cpio:3:VT000003:64", archive)
        self.assertEqual(final, DONE)
        lis, dat = (os.path.join(self.svc.kmslis, "ls1@host" + ext) for ext in (".lis", ".dat"))
        with open(lis) as f:
            items = [line for line in f if line.startswith('"')]
        with open(dat, "rb") as f:
            segments = f.read()
        self.assertEqual(len(items), len(files), items)
        seg = self.svc.segment_of("ls1@host")

        data, final = c.retrieve("KMS", command="LIST")
        self.assertEqual(final, DONE)
        lines = data.decode().splitlines()
        self.assertTrue(any(line.startswith("TAPE:") and "NAME:ls1@host" in line for line in lines), lines)
        self.assertTrue(lines[-1].startswith("KMS DIR: "), lines)

        os.remove(lis)
        os.remove(dat)
        data, final = c.retrieve(f"ls1@host:0:f:VT000003:{seg}:cpio", command="LIST")
        self.assertEqual(final, DONE)
        self.assertEqual(data, f"LIS file is recreated successfully: {self.svc.kmslis}/ls1@host.lis\r\n".encode())
        with open(lis) as f:
            self.assertEqual([line for line in f if line.startswith('"')], items)
        with open(dat, "rb") as f:
            self.assertEqual(f.read(), segments)

        # A label whose last six characters are not a number is refused before the tape moves.
        _, final = c.retrieve(f"ls1@host:0:f:VTL00003:{seg}:cpio", command="LIST")
        self.assertEqual(final, b"553 LIST Failed. Incorrect Tape Id format: VTL00003\r\n")
        c.cmd("QUIT")

    def test_abor_during_the_listing_of_a_big_saveset(self):
        """The listing looks at the control connection between blocks: ABOR ends it with 426."""
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0:SHARE:64"), OK250)
        _, final = c.store("big@host::none:3:VT000003:64", os.urandom(1 << 20) * 96)
        self.assertEqual(final, DONE)
        lis = os.path.join(self.svc.kmslis, "big@host.lis")
        with open(lis, "w") as f:
            f.write("old list\n")
        seg = self.svc.segment_of("big@host")
        conn = begin_transfer(c, f"LIST big@host:0:f:VT000003:{seg}:plain")
        c.send("ABOR\r\n")
        self.assertEqual(c.read_reply(), b"426 Connection closed; transfer aborted. \r\n")
        conn.settimeout(30)
        self.assertEqual(conn.recv(100), b"")  # nothing was sent, the data connection is closed
        conn.close()
        with open(lis) as f:
            self.assertEqual(f.read(), "old list\n")
        self.assertEqual(c.cmd("NOOP")[:4], b"200 ")
        c.cmd("QUIT")


class TapeLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = MediaService(slots=16, server={"KmsRetryCount": "3"}).start()
        cls.tmp = tempfile.mkdtemp(prefix="klmedia.")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_cwd_kms_alone_logs_in_to_tape0_with_share_and_64k(self):
        c, n = login(self.svc)
        self.assertEqual(c.cmd("CWD KMS"), OK250)
        self.assertEqual(record(self.svc, n, KMS_SESSION, "<i"), 1)
        self.assertEqual(record(self.svc, n, KMS_BLOCK_SIZE, "<i"), 65536)
        c.cmd("QUIT")
        self.assertIn("login_to_KMS: device [Tape0], login type 0, block size 65536", all_logs(self.svc))

    def test_stor_of_a_gnu_cpio_stream_and_restore_of_the_whole_saveset(self):
        files = {f"member{i}.txt": os.urandom(40000 + 7000 * i) for i in range(4)}
        archive = cpio_archive(os.path.join(self.tmp, "a1"), files)
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0:SHARE:64"), OK250)
        first, final = c.store("cp1::cpio:1:VTL00001:64", archive)
        self.assertTrue(first.startswith(b"150 Opening data connection for SAVESET:cp1 TAPE:1 SEGMENT:"), first)
        self.assertEqual(final, DONE)
        with open(os.path.join(self.svc.kmslis, "cp1.lis")) as f:
            lis = f.read()
        for name in files:
            self.assertIn(name, lis)
        seg = self.svc.segment_of("cp1")
        data, final = c.retrieve(f"cp1:0:f:VTL00001:{seg}:cpio::0")
        self.assertEqual(final, DONE)
        # A tape block is filled up after the stream; GNU cpio stops at its trailer.
        self.assertEqual(data[:len(archive)], archive)
        self.assertEqual(sorted(cpio_names(data)), sorted(files))
        c.cmd("QUIT")

    def test_curl_sessions_back_up_then_restore_whole_and_one_member(self):
        # Each curl call is a session of its own, as a backup and a restore days later are.
        files = {f"cu{i}.txt": os.urandom(30000 + 5000 * i) for i in range(3)}
        archive = cpio_archive(os.path.join(self.tmp, "cu"), files)
        src, whole, one = (os.path.join(self.tmp, n) for n in ("cu.cpio", "whole.cpio", "one.cpio"))
        with open(src, "wb") as f:
            f.write(archive)
        url = f"ftp://127.0.0.1:{self.svc.port}/"
        curl(self.svc, "KMS:Tape0", "-T", src, url + "cu@h::cpio:1:VTL00001:64")
        seg = self.svc.segment_of("cu@h")
        curl(self.svc, "KMS:Tape0", "-o", whole, url + f"cu@h:0:f:VTL00001:{seg}:cpio")
        with open(whole, "rb") as f:
            self.assertEqual(f.read()[:len(archive)], archive)
        # One member through a selection file made from its list line.
        with open(os.path.join(self.svc.kmslis, "cu@h.lis")) as f:
            line = next(x for x in f if x.startswith('"cu1.txt"')).split()
        with open(os.path.join(self.svc.kmslis, "cu@h.sel"), "w") as f:
            f.write(f"selection\n\n{line[0]} f 1 1 VTL00001 {' '.join(line[-3:])}\n")
        curl(self.svc, "KMS:Tape0", "-o", one, url + f"cu@h:0:s:VTL00001:{seg}:cpio")
        with open(one, "rb") as f:
            self.assertEqual(cpio_names(f.read()), ["cu1.txt"])

    def test_bad_cwd_arguments_get_550_and_the_session_goes_on(self):
        c = self.svc.login()
        cases = [
            ("KMS:Tape0:SHARE:abc", b"550 CWD Failed.  :Invalid block size [abc]"),
            ("KMS:Tape0:SHARE:0", b"550 CWD Failed.  :Invalid block size [0]"),
            ("KMS:Tape0:SHARE:513", b"550 CWD Failed.  :Invalid block size [513]"),
            ("KMS:Tape0:SHARE:-64", b"550 CWD Failed.  :Invalid block size [-64]"),
            ("KMS:" + "T" * 600, b"550 CWD Failed.  :Device name longer than 511 characters"),
            ("KMS:NoSuchDrive", b"550 CWD Failed.  :1045: System error. Unknown device NoSuchDrive."),
            ("KMS:DS@nosuch", b"550 CWD Failed. :"),
            ("KMS:DS@../../etc/x", b"550 CWD Failed. :Invalid data store name [../../etc/x]"),
            ("KMS:DS@", b"550 CWD Failed. :Datastore initialization failed"),
            ("DS:" + "d" * 600, b"550 CWD Failed.  :Data store name longer than 511 characters"),
            ("DS:..", b"550 CWD Failed.  :Invalid data store name [..]"),
        ]
        for arg, want in cases:
            with self.subTest(arg=arg[:40]):
                reply = c.cmd(f"CWD {arg}")
                self.assertTrue(reply.startswith(want), reply)
                self.assertTrue(reply.endswith(b"\r\n") and reply.count(b"\r\n") == 1, reply)
        self.assertEqual(c.cmd("NOOP"), b"200 'NOOP' Command successful.\r\n")
        c.cmd("QUIT")

    def test_unknown_store_names_the_stores_error(self):
        c = self.svc.login()
        reply = c.cmd("CWD KMS:DS@nosuch")
        self.assertRegex(reply, rb"^550 CWD Failed\. :\S.*\r\n$")
        self.assertNotIn(b"Datastore initialization failed", reply)
        c.cmd("QUIT")

    def test_busy_login_is_retried_and_a_failing_login_gives_550(self):
        self.svc.simctl("set-drive", "Tape1", "busy_login=2")
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape1"), OK250)
        c.cmd("QUIT")
        log = all_logs(self.svc)
        self.assertIn("login_to_KMS: ... iRet 0, ReplyMsg [", log)
        self.assertIn("1024: Device Tape1 is busy.", log)

        # More busy replies than retries: the last busy reply is the answer.
        self.svc.simctl("set-drive", "Tape1", "busy_login=9")
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape1"), b"550 CWD Failed.  :1024: Device Tape1 is busy.\r\n")
        # Without a session a LIST KMS is refused; STOR goes to the file system again.
        lst = c.open_port()
        c.send("LIST KMS\r\n")
        conn, _ = lst.accept()
        conn.close()
        lst.close()
        self.assertEqual(c.read_reply(), b"530 Login incorrect. Please login to KMS.\r\n")
        c.cmd("QUIT")
        self.svc.simctl("set-drive", "Tape1", "busy_login=")

    def test_list_forms_without_a_selection(self):
        c = self.svc.login()
        data, reply = c.retrieve("cp1@x:0:f:VTL00001:1:cpio", command="LIST")
        self.assertEqual(reply, b"553 LIST Failed. KMS device not selected by CWD\r\n")
        data, reply = c.retrieve("KMS", command="LIST")
        self.assertEqual(reply, b"530 Login incorrect. Please login to KMS.\r\n")
        c.cmd("QUIT")

    def test_cwd_to_a_directory_ends_the_media_session(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        self.assertEqual(c.cmd(f"CWD {self.svc.state}/write"), OK250)
        first, final = c.store("plain.img", b"on disk")
        self.assertEqual(final, DONE)
        with open(os.path.join(self.svc.state, "write", "plain.img"), "rb") as f:
            self.assertEqual(f.read(), b"on disk")
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        self.assertEqual(c.cmd("CWD"), OK250)
        data, reply = c.retrieve("KMS", command="LIST")
        self.assertEqual(reply, b"530 Login incorrect. Please login to KMS.\r\n")
        c.cmd("QUIT")

    def test_two_clients_on_one_saveset_name(self):
        a, _ = login(self.svc)
        b, _ = login(self.svc)
        for c in (a, b):
            self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        ca = begin_transfer(a, "STOR twice::none:1:VTL00001:64")
        ca.sendall(b"A" * 100000)
        # While the first writes: a second writer and a reader are refused.
        busy = b"553 STOR Failed. Saveset twice is being written by another session\r\n"
        self.assertEqual(b.store("twice::none:1:VTL00001:64", b"B" * 1000), (busy, b""))
        self.assertEqual(b.retrieve("twice:0:f:VTL00001:1:none::0")[1], busy.replace(b"STOR", b"RETR"))
        ca.sendall(b"A" * 100000)
        ca.close()
        self.assertEqual(a.read_reply(), DONE)
        got, final = b.retrieve(f"twice:0:f:VTL00001:{self.svc.segment_of('twice')}:none::0")
        self.assertEqual(final, DONE)
        self.assertEqual(got[:200000], b"A" * 200000)
        for c in (a, b):
            c.cmd("QUIT")

    def test_two_clients_store_different_savesets_on_one_drive_at_once(self):
        # Both sessions share Tape0; their blocks arrive interleaved and each
        # saveset must come back alone and whole.
        clients = [login(self.svc)[0] for _ in range(2)]
        names = ["inter_a", "inter_b"]
        payloads = [os.urandom(3 << 20) + b"end", os.urandom(2 << 20) + b"tail"]  # no fill byte last
        conns = []
        for c, name in zip(clients, names):
            self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
            conns.append(begin_transfer(c, f"STOR {name}::none:1:VTL00001:64"))
        piece = 100000
        for off in range(0, max(map(len, payloads)), piece):
            for conn, data in zip(conns, payloads):
                if off < len(data):
                    conn.sendall(data[off:off + piece])
        for conn in conns:
            conn.close()
        for c in clients:
            self.assertEqual(c.read_reply(), DONE)
        for c, name, data in zip(clients, names, payloads):
            got, final = c.retrieve(f"{name}:0:f:VTL00001:{self.svc.segment_of(name)}:none::0")
            self.assertEqual(final, DONE)
            self.assertTrue(got[:len(data)] == data, name)
            self.assertEqual(got[len(data):].strip(b"\0"), b"", name)  # only the padding follows
            c.cmd("QUIT")

    def test_data_connection_reset_mid_media_stor_ends_the_session(self):
        c, slot = login(self.svc)
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        conn = begin_transfer(c, "STOR reset1::none:1:VTL00001:64")
        conn.sendall(os.urandom(200000))
        reset(conn)
        rest = c.read_all()
        self.assertTrue(rest.startswith(b"553 STOR Failed. "), rest)
        self.assertTrue(rest.endswith(b"221 Service closing control connection.\r\n"), rest)
        self.assertEqual(self.svc.wait_slot(slot, lambda s: s["pid"] == 0)["pid"], 0)

    def test_client_vanishing_mid_media_stor_holds_no_worker(self):
        c, slot = login(self.svc)
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        conn = begin_transfer(c, "STOR gone1::none:1:VTL00001:64")
        conn.sendall(os.urandom(300000))
        vanish(self.svc, c, conn)
        s = self.svc.wait_slot(slot, lambda s: s["pid"] == 0, timeout=30)
        self.assertEqual(s["pid"], 0)
        # The drive is free for the next client.
        c2 = self.svc.login()
        self.assertEqual(c2.cmd("CWD KMS:Tape0"), OK250)
        first, final = c2.store("gone2::none:1:VTL00001:64", b"x" * 1000)
        self.assertEqual(final, DONE)
        c2.cmd("QUIT")

    def test_restore_whose_client_stops_reading_or_vanishes_holds_no_worker(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        _, final = c.store("big1::none:1:VTL00001:64", os.urandom(24 << 20))
        self.assertEqual(final, DONE)
        seg = self.svc.segment_of("big1")
        c.cmd("QUIT")
        for how in ("abor", "vanish"):
            with self.subTest(how=how):
                c, slot = login(self.svc)
                self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
                conn = begin_transfer(c, f"RETR big1:0:f:VTL00001:{seg}:none::0")
                conn.recv(65536)  # then reads no more: the restore stalls on a full socket
                if how == "abor":
                    c.send("ABOR\r\n")
                    self.assertEqual(c.read_reply(), b"426 Connection closed; transfer aborted. \r\n")
                    conn.close()
                    c.cmd("QUIT")
                else:
                    vanish(self.svc, c, conn)
                s = self.svc.wait_slot(slot, lambda s: s["pid"] == 0, timeout=30)
                self.assertEqual(s["pid"], 0)


class AutomaticOperator(unittest.TestCase):
    """The operator of the run command answers a tape change by itself: a
    backup that fills its tape goes on on a free one and restores whole."""

    def test_backup_over_a_full_tape_continues_on_a_free_one(self):
        svc = MediaService(env={"KL_WAIT_KMS_EOM_POLL_MS": "50"})
        svc.simctl("add-tape", "VTL00003", "65536")
        svc.simctl("set-tape", "VTL00001", "capacity=4")
        op = subprocess.Popen([OPERATOR, "-i", "20", "--auto", "Tape0", "Tape1"], env=svc.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            svc.start()
            data = os.urandom(10 * 65472 + 123)
            c, _ = login(svc)
            self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
            first, final = c.store("big1::none:1:VTL00001:64", data)
            self.assertEqual(final, DONE)
            with open(os.path.join(svc.kmslis, "big1.dat")) as f:
                dat = f.read()
            self.assertIn(":VTL00003:", dat)  # the free tape, not VTL00002 in Tape1
            # The restore starts on the first tape; the operator loads the next one.
            svc.simctl("load", "Tape0", "VTL00001")
            got, final = c.retrieve(f"big1:0:f:VTL00001:{svc.segment_of('big1')}:none::0")
            self.assertEqual(final, DONE, final)
            self.assertEqual(got[:len(data)], data)
            c.cmd("QUIT")
        finally:
            op.terminate()
            out = op.communicate(timeout=10)[0]
            svc.stop()
        self.assertEqual(op.returncode, 0, out)
        self.assertIn("Tape0: request EOM, answer VTL00003", out)
        self.assertIn("Tape0: request NEXT VTL00003, answer CONTINUE", out)


class DataStores(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = MediaService(slots=16)
        cls.dedup = subprocess.Popen([DEDUP, "--repo", os.path.join(cls.svc.state, "dedup"), "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.dedup.stdout.readline()
        port = line.rsplit(" ", 1)[1].strip()
        set_ini(os.path.join(cls.svc.state, "datastores", "demo-dedup.ini"), "DISK_STORE", "port", port)
        subprocess.run([OSADMIN, "demo-objects", "create-store", "demo", "2"], env=cls.svc.env, check=True,
                       capture_output=True)
        os.mkdir(os.path.join(cls.svc.state, "datastores", "unreadable.ini"))
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.dedup.terminate()
        cls.dedup.wait()
        cls.dedup.stdout.close()

    def stor_and_retr(self, cwd, saveset, before_login):
        data = os.urandom(200000) + b"\0" * 10
        if before_login:
            c = self.svc.connect()
            self.assertTrue(c.read_reply().startswith(b"220 "))
            self.assertEqual(c.cmd(f"CWD {cwd}"), OK250)
            self.assertTrue(c.cmd("USER backup").startswith(b"331 "))
            self.assertTrue(c.cmd("PASS secret").startswith(b"230 "))
        else:
            c = self.svc.login()
            self.assertEqual(c.cmd(f"CWD {cwd}"), OK250)
        first, final = c.store(f"{saveset}::none:1:DISK00001:64", data)
        self.assertTrue(first.startswith(b"150 "), first)
        self.assertEqual(final, DONE)
        return c, data

    def check_retr(self, c, saveset, data):
        got, final = c.retrieve(f"{saveset}:0:f:DISK00001:1:none::0")
        self.assertEqual(final, DONE)
        self.assertEqual(got, data)

    def test_path_store_selected_before_login(self):
        c, data = self.stor_and_retr("DS:demo-path", "ps1", True)
        stored = files_below(os.path.join(self.svc.state, "stores", "demo-path"))
        self.assertTrue(any("ps1" in os.path.basename(n) for n in stored), stored)
        c.cmd("QUIT")

    def test_dedup_server_on_the_media_server_side(self):
        c, data = self.stor_and_retr("KMS:DS@demo-dedup", "dd1", False)
        c.cmd("QUIT")

    def test_object_store(self):
        c, data = self.stor_and_retr("KMS:DS@demo-catalyst", "os1", False)
        stored = files_below(os.path.join(self.svc.state, "objects"))
        self.assertTrue(any("os1" in os.path.basename(n) for n in stored), stored)
        c.cmd("QUIT")

    def test_restore_from_each_store(self):
        for cwd, name in (("DS:demo-path", "rs1"), ("KMS:DS@demo-dedup", "rs2"), ("KMS:DS@demo-catalyst", "rs3")):
            c, data = self.stor_and_retr(cwd, name, False)
            self.check_retr(c, name, data)
            c.cmd("QUIT")

    def test_later_session_restores_each_stores_saveset_also_after_a_failed_backup(self):
        for cwd, name in (("DS:demo-path", "rk1"), ("KMS:DS@demo-dedup", "rk2"), ("KMS:DS@demo-catalyst", "rk3")):
            with self.subTest(store=cwd):
                c, data = self.stor_and_retr(cwd, name, False)
                conn = begin_transfer(c, f"STOR {name}::none:1:DISK00001:64")
                conn.sendall(os.urandom(1 << 20))
                reset(conn)
                reply = c.read_reply()
                self.assertTrue(reply.startswith(b"553 STOR Failed."), reply)
                # The failed source ended that session; a new one (whose first data-store
                # transfer is this restore) gets the saveset of before.
                r = self.svc.login()
                self.assertEqual(r.cmd(f"CWD {cwd}"), OK250)
                self.check_retr(r, name, data)
                r.cmd("QUIT")

    def test_curl_sessions_back_up_a_cpio_archive_and_restore_it_from_each_store(self):
        archive = cpio_archive(tempfile.mkdtemp(dir=self.svc.dir), {"a.txt": os.urandom(50000), "b.txt": b"b" * 9})
        src, back = os.path.join(self.svc.dir, "ds.cpio"), os.path.join(self.svc.dir, "ds-back.cpio")
        with open(src, "wb") as f:
            f.write(archive)
        url = f"ftp://127.0.0.1:{self.svc.port}/"
        for cwd, name in (("DS:demo-path", "cu1"), ("KMS:DS@demo-dedup", "cu2"), ("KMS:DS@demo-catalyst", "cu3")):
            with self.subTest(store=cwd):
                curl(self.svc, cwd, "-T", src, url + f"{name}@h::cpio:1:DISK00001:64")
                curl(self.svc, cwd, "-o", back, url + f"{name}@h:0:f:DISK00001:1:cpio")
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), archive)

    def test_unknown_and_unreadable_stores(self):
        c = self.svc.connect()
        self.assertTrue(c.read_reply().startswith(b"220 "))
        for cwd, lead in (("DS:nosuch", b"550 CWD Failed.  :"), ("DS:unreadable", b"550 CWD Failed.  :")):
            with self.subTest(cwd=cwd):
                reply = c.cmd(f"CWD {cwd}")
                self.assertTrue(reply.startswith(lead), reply)
                self.assertGreater(len(reply), len(lead) + 2, reply)
        # Everything else still needs the login.
        self.assertEqual(c.cmd("CWD KMS:DS@demo-path"), b"530 Login incorrect. Please login with USER and PASS.\r\n")
        c.cmd("QUIT")

    def test_record_names_the_store(self):
        c, n = login(self.svc)
        self.assertEqual(c.cmd("CWD KMS:DS@demo-path"), OK250)
        self.assertEqual(text_field(self.svc, n, DEVICE_PREFIX, 64), "KMS:DS@")
        self.assertEqual(text_field(self.svc, n, DEVICE_NAME, 512), "demo-path")
        self.assertEqual(record(self.svc, n, DATASTORE_SELECTED, "<i"), 1)
        c.cmd("QUIT")


class MediaAuthorization(unittest.TestCase):
    """With authorization on, the device and the tape label of a media-server
    transfer reach the authorization command as its -d and -t arguments."""

    @classmethod
    def setUpClass(cls):
        cls.svc = MediaService(server={"AuthOn": "TRUE"})
        bindir = os.path.join(cls.svc.state, "bin")
        cls.calls = os.path.join(cls.svc.dir, "auth-calls")
        shutil.copy(KBC, os.path.join(bindir, "kbc_com_interface.real"))
        with open(os.path.join(bindir, "kbc_com_interface.rules"), "w") as f:
            f.write("* * * * allow\n")
        # Records its arguments, then lets the real command decide.
        wrapper = os.path.join(bindir, "kbc_com_interface")
        with open(wrapper, "w") as f:
            f.write(f"#!{sys.executable}\n"
                    "import os, sys\n"
                    f"with open({cls.calls!r}, 'a') as f:\n"
                    "    f.write(repr(sys.argv[1:]) + '\\n')\n"
                    "real = os.path.join(os.path.dirname(sys.argv[0]), 'kbc_com_interface.real')\n"
                    "rules = os.path.join(os.path.dirname(sys.argv[0]), 'kbc_com_interface.rules')\n"
                    "os.execv(real, [real, '-r', rules] + sys.argv[1:])\n")
        os.chmod(wrapper, 0o755)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_device_and_label_reach_the_command(self):
        c = self.svc.login()
        self.assertEqual(c.cmd("CWD KMS:Tape0"), OK250)
        first, final = c.store("au1::none:1:VTL00001:64", b"authorized data")
        self.assertEqual(final, DONE)
        seg = self.svc.segment_of("au1")
        got, final = c.retrieve(f"au1:0:f:VTL00001:{seg}:none::0")
        self.assertEqual(final, DONE)
        c.cmd("QUIT")
        with open(self.calls) as f:
            calls = [eval(line) for line in f]  # noqa: S307 - our own repr lines
        ops = [(a[a.index("-A") + 1], a[a.index("-d") + 1], a[a.index("-t") + 1]) for a in calls]
        self.assertEqual(ops, [("auth_write", "KMS:Tape0", "VTL00001"), ("auth_read", "KMS:Tape0", "VTL00001")])


if __name__ == "__main__":
    unittest.main()
