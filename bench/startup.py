#!/usr/bin/env python3
"""Connection start-up: time from connect to the whole 220 line, median of
200 connections, kl_vuza_main and vsftpd side by side in one run (alternating),
plus the worker's resident memory at the greeting.

Usage: bench/startup.py [build-dir]   (default build/release)"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
if len(sys.argv) > 1:
    os.environ["KL_BUILD_DIR"] = os.path.abspath(sys.argv[1])
else:
    os.environ.setdefault("KL_BUILD_DIR", os.path.join(HERE, "..", "build", "release"))
import klharness  # noqa: E402

N = 200


def ensure_vsftpd():
    if shutil.which("vsftpd") or os.path.exists("/usr/sbin/vsftpd"):
        return "/usr/sbin/vsftpd" if os.path.exists("/usr/sbin/vsftpd") else shutil.which("vsftpd")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "vsftpd"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return "/usr/sbin/vsftpd"


def start_vsftpd(binary, port, workdir):
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    conf = os.path.join(workdir, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nseccomp_sandbox=NO\n"
                "secure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n")
    proc = subprocess.Popen([binary, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("vsftpd did not start")


def greet_time(port):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    buf = b""
    while not buf.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
    t1 = time.perf_counter()
    s.close()
    return t1 - t0, buf


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    vsftpd = ensure_vsftpd()
    work = tempfile.mkdtemp(prefix="klbench.")
    svc = klharness.Service(slots=64).start()
    vport = klharness.free_port()
    vproc = start_vsftpd(vsftpd, vport, work)
    try:
        ours, theirs = [], []
        for i in range(N + 10):
            a, g = greet_time(svc.port)
            b, _ = greet_time(vport)
            if i >= 10:  # warm-up
                ours.append(a)
                theirs.append(b)
            assert g.startswith(b"220 "), g
            time.sleep(0.005)
        c = svc.connect()
        c.read_reply()
        pid = svc.wait_slot(0, lambda s: s["pid"] > 0)["pid"]
        rss = rss_kib(pid)
        c.close()
        mo, mt = statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3
        print(f"connect-to-220 median over {N}: kl_vuza_main {mo:.3f} ms, vsftpd {mt:.3f} ms, ratio {mo / mt:.2f}")
        print(f"worker resident memory at the greeting: {rss} KiB")
        print("target: no slower than vsftpd:", "met" if mo <= mt else "NOT met")
    finally:
        vproc.terminate()
        vproc.wait()
        svc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
