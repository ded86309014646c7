"""The Debian package and the install rules: what cpack builds, what the
package holds, and a service run from the package's files in a scratch root."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import klharness
from klharness import Client, free_port, set_ini

DONE = b"226 Closing data connection. Transfer completed.\r\n"
UNITS = ("kl-stp.service", "kl-stp-passd.service")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"), "cpack and dpkg-deb are needed")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="klpkg.")
        # Uncompressed: the test reads the package, nobody downloads it.
        p = run(["cpack", "-G", "DEB", "-B", cls.tmp, "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none"],
                cwd=klharness.BUILD)
        if p.returncode != 0:
            raise AssertionError(f"cpack failed: {p.stdout}\n{p.stderr}")
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lists_the_programs_the_units_and_the_defaults(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        paths = {line.split()[-1] for line in listing.splitlines()}
        for want in ("./usr/sbin/kl_vuza_main", "./usr/sbin/kl_vuza", "./usr/sbin/kl_passd", "./usr/sbin/kl_setup",
                     "./usr/bin/kl_vuza_abort", "./usr/bin/kbc_com_interface",
                     "./usr/bin/kl_kbc_com", "./usr/bin/kms_simctl", "./usr/bin/kl_kms_operator",
                     "./usr/lib/systemd/system/kl-stp.service", "./usr/lib/systemd/system/kl-stp-passd.service",
                     "./usr/share/kl-stp/kbc_com_interface.rules.example",
                     "./usr/share/doc/kl-stp/operator-guide.md", "./usr/share/doc/kl-stp/architecture.md"):
            self.assertIn(want, paths)
        programs = [l for l in listing.splitlines() if not l.startswith("d") and ("/usr/sbin/" in l or "/usr/bin/" in l)]
        self.assertEqual(len(programs), 12, programs)
        for line in programs:
            self.assertTrue(line.startswith("-rwxr-xr-x root/root"), line)

    def test_declares_its_dependencies_and_creates_user_and_state_directory(self):
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        for dep in ("adduser", "libc6", "libcpp-httplib0.11", "libstdc++6"):
            self.assertIn(dep, depends)
        self.assertEqual(run(["dpkg-deb", "-f", self.deb, "Package"]).stdout.strip(), "kl-stp")
        ctl = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, ctl], check=True)
        # The postinst, run with stand-ins for the system commands it uses,
        # asks for the system user and the state directory.
        stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(stubs, exist_ok=True)
        calls = os.path.join(self.tmp, "calls")
        for name, rc in (("getent", 2), ("adduser", 0), ("install", 0), ("systemctl", 0)):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\nexit {rc}\n')
            os.chmod(os.path.join(stubs, name), 0o755)
        env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"])
        p = run([os.path.join(ctl, "postinst"), "configure"], env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(calls) as f:
            done = f.read()
        self.assertIn("adduser --system --group --quiet --home /var/lib/kl-stp --no-create-home", done)
        self.assertRegex(done, r"adduser .* kl-stp\n")
        if not os.path.isdir("/var/lib/kl-stp"):
            self.assertIn("install -d -o kl-stp -g kl-stp -m 0750 /var/lib/kl-stp", done)

    def test_units_run_hardened_as_kl_stp_and_pass_systemd_analyze(self):
        unit_dir = os.path.join(self.root, "usr", "lib", "systemd", "system")
        texts = {}
        for unit in UNITS:
            with open(os.path.join(unit_dir, unit)) as f:
                texts[unit] = f.read()
            for line in ("User=kl-stp", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                         "PrivateTmp=yes", "StateDirectory=kl-stp",
                         "ExecStartPre=/usr/sbin/kl_setup --state /var/lib/kl-stp --auth passd"):
                self.assertIn(line + "\n", texts[unit], unit)
        main = texts["kl-stp.service"]
        self.assertIn("ExecStart=/usr/sbin/kl_vuza_main --config /var/lib/kl-stp/vuza.ini\n", main)
        self.assertIn("RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n", main)
        self.assertIn("KillMode=mixed\n", main)
        self.assertRegex(main, r"\nAfter=.*kl-stp-passd\.service")
        self.assertIn("Type=notify\n", texts["kl-stp-passd.service"])
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The targets the units refer to, from the system, so that the check
        # runs against the package's root alone.
        for d in ("/usr/lib/systemd/system", "/lib/systemd/system"):
            if os.path.isdir(d):
                for f in os.listdir(d):
                    src = os.path.join(d, f)
                    if f.endswith((".target", ".slice")) and os.path.isfile(src) and not os.path.islink(src):
                        dst = os.path.join(unit_dir, f)
                        if not os.path.exists(dst):
                            shutil.copy(src, dst)
                break
        p = run(["systemd-analyze", "verify", f"--root={self.root}", *UNITS])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual((p.stdout + p.stderr).strip(), "")

    def test_kl_setup_from_the_package_makes_a_working_state_directory(self):
        sbin = os.path.join(self.root, "usr", "sbin")
        state = os.path.join(self.root, "var", "lib", "kl-stp")
        port = free_port()
        out = run([os.path.join(sbin, "kl_setup"), "--state", state, "--port", str(port), "--auth", "passd"])
        self.assertEqual(out.returncode, 0, out.stderr)
        env = dict(os.environ)
        for line in out.stdout.splitlines():
            k, v = line.split("=", 1)
            env[k] = v
        ini = os.path.join(state, "vuza.ini")
        set_ini(ini, "VUZA_Server", "ShutdownGrace", "2")
        users = os.path.join(state, "passd.users")
        passd_cmd = [os.path.join(sbin, "kl_passd"), "--passwd-file", users]
        p = run(passd_cmd + ["--set-user", "backup", "--password-env", "KL_TEST_PASSWORD"],
                env=dict(env, KL_TEST_PASSWORD="pkg-secret"))
        self.assertEqual(p.returncode, 0, p.stderr)
        passd = subprocess.Popen(passd_cmd + ["--config", ini], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        master = None
        try:
            self.assertIn("listening on", passd.stdout.readline())
            # The master finds the worker beside itself in the package's sbin.
            master = subprocess.Popen([os.path.join(sbin, "kl_vuza_main"), "--config", ini], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertIn("listening", master.stdout.readline())
            c = Client(port)
            self.assertTrue(c.read_reply().startswith(b"220 "))
            c.cmd("USER backup")
            self.assertTrue(c.cmd("PASS wrong").startswith(b"530 "))
            c.close()
            c = Client(port)
            c.read_reply()
            c.cmd("USER backup")
            self.assertTrue(c.cmd("PASS pkg-secret").startswith(b"230 "))
            data = os.urandom(300000)
            self.assertEqual(c.store("pkg.img", data)[1], DONE)
            got, final = c.retrieve("write/pkg.img")
            self.assertEqual((got, final), (data, DONE))
            c.close()
            with open(os.path.join(state, "write", "pkg.img"), "rb") as f:
                self.assertEqual(f.read(), data)
        finally:
            for proc in (master, passd):
                if proc and proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=30)
                if proc:
                    proc.stdout.close()
                    if proc.stderr:
                        proc.stderr.close()


@unittest.skipUnless(shutil.which("cmake"), "cmake is needed")
class CmakeInstall(unittest.TestCase):
    def test_install_puts_programs_units_and_defaults_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            p = run(["cmake", "--install", klharness.BUILD, "--prefix", prefix])
            self.assertEqual(p.returncode, 0, p.stderr)
            for rel in ("sbin/kl_vuza_main", "sbin/kl_vuza", "sbin/kl_passd", "sbin/kl_setup", "bin/kl_vuza_abort",
                        "bin/kbc_com_interface", "share/kl-stp/kbc_com_interface.rules.example"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, rel)), rel)
            with open(os.path.join(prefix, "lib", "systemd", "system", "kl-stp.service")) as f:
                self.assertIn(f"ExecStart={prefix}/sbin/kl_vuza_main --config", f.read())


if __name__ == "__main__":
    unittest.main()
