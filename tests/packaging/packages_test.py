#!/usr/bin/env python3
"""The packages of a build: cpack's Debian package and folder archive, what they hold, the package
kind each records in orvane-desktop, and the programs run from where they were unpacked (the
command line starting that folder's engine for a download from a local server, the bridge and the
desktop registering from a folder the user cannot write).

Usage: packages_test.py BUILD_DIR (a configured and built tree; its binaries are packed as they
are, sanitizers and all)."""
import functools
import http.server
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
PROGRAMS = ("orvaned", "orvane", "orvane-nmh", "orvane-desktop")
HOST = "com.quindel.orvane"
ICONS = [f"share/icons/hicolor/{s}x{s}/apps/orvane-desktop.png" for s in (16, 24, 32, 48, 64, 128, 256)] + [
    "share/icons/hicolor/scalable/apps/orvane-desktop.svg"]
EXPECTED = [f"bin/{p}" for p in PROGRAMS] + ICONS + [
    "share/applications/orvane-desktop.desktop",
    "share/bash-completion/completions/orvane",
    "share/zsh/vendor-completions/_orvane",
    "share/fish/vendor_completions.d/orvane.fish",
    "share/doc/orvane/copyright",
]
# A packed sanitizer build's leak report at exit says nothing about the packages.
QUIET_SANITIZERS = {"ASAN_OPTIONS": "detect_leaks=0", "UBSAN_OPTIONS": "print_stacktrace=1"}


def until(what, probe, seconds=90):
    end = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


class Sandbox:
    """HOME, XDG folders, the engine's data folder and endpoint of one run, owned by `uid`."""

    def __init__(self, parent, name, uid=None):
        self.root = os.path.join(parent, name)
        self.uid = uid
        for sub in ("home", "home/.config", "home/.local/share", "home/.cache", "run", "data", "tmp", "downloads"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        if uid is not None:
            for dirpath, _, _ in os.walk(self.root):
                os.chown(dirpath, uid, uid)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("home/.config"), "XDG_DATA_HOME": self.path("home/.local/share"),
            "XDG_CACHE_HOME": self.path("home/.cache"), "XDG_RUNTIME_DIR": self.path("run"),
            "XDG_DATA_DIRS": "/usr/share", "ORVANE_DATA_DIR": self.path("data"),
            "ORVANE_PIPE": f"orvane-packages-{os.getpid()}-{name}", "TMPDIR": self.path("tmp"),
            "NO_COLOR": "1", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", **QUIET_SANITIZERS,
            # No session bus: nothing may start one of its own and leave it behind.
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.path('run', 'no-bus')}",
        }

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def command(self, args):
        """`args` as this sandbox's user."""
        if self.uid is None or self.uid == os.geteuid():
            return list(args)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--", *args]

    def pids(self):
        """Processes started in this sandbox (its endpoint name is in their environment)."""
        found = []
        marker = self.env["ORVANE_PIPE"].encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read():
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def end(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        try:
            until("the sandbox's processes to end", lambda: not self.pids(), 20)
        except AssertionError:
            for pid in self.pids():
                os.kill(pid, signal.SIGKILL)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvane-packages-")
        try:
            cls.pack()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def pack(cls):
        # Another user runs programs from here in one test.
        os.chmod(cls.work, 0o755)
        config = os.path.join(BUILD, "CPackConfig.cmake")
        jobs = {
            "deb": subprocess.Popen(["cpack", "--config", config, "-G", "DEB", "-B", cls.at("deb")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
            "tgz": subprocess.Popen(["cpack", "--config", config, "-G", "TGZ", "-B", cls.at("tgz")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
            "plain": subprocess.Popen(["cmake", "--install", BUILD, "--prefix", cls.at("plain")],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
        }
        for name, job in jobs.items():
            out, _ = job.communicate()
            if job.returncode != 0:
                raise AssertionError(f"{name} failed:\n{out}")
        [cls.deb] = [os.path.join(cls.at("deb"), n) for n in os.listdir(cls.at("deb")) if n.endswith(".deb")]
        [cls.tgz] = [os.path.join(cls.at("tgz"), n) for n in os.listdir(cls.at("tgz")) if n.endswith(".tar.gz")]
        run(["dpkg-deb", "-x", cls.deb, cls.at("root")])
        cls.usr = cls.at("root", "usr")
        with tarfile.open(cls.tgz) as archive:
            cls.tar_members = archive.getmembers()
            archive.extractall(cls.at("folder"))
        [top] = os.listdir(cls.at("folder"))
        cls.folder = cls.at("folder", top)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def at(cls, *parts):
        return os.path.join(cls.work, *parts)

    def test_the_debian_package_lists_the_programs_entry_icons_completions_and_licence(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        names = {line.split()[-1].removeprefix("./usr/") for line in listing.splitlines()}
        for name in EXPECTED:
            self.assertIn(name, names)
        for program in PROGRAMS:
            self.assertRegex(listing, rf"-rwxr-xr-x root/root .* \./usr/bin/{program}\n")

    def test_the_dependencies_come_from_the_libraries_the_programs_link(self):
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        for package in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsqlite3-0", "libtorrent-rasterbar2.0"):
            self.assertRegex(depends, rf"(^|, ){package}( |,|$)", depends)
        self.assertNotIn("${", depends)

    def test_the_desktop_entry_is_valid_and_opens_orvane_links(self):
        entry = os.path.join(self.usr, "share/applications/orvane-desktop.desktop")
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(entry) as f:
            text = f.read()
        self.assertIn("\nMimeType=x-scheme-handler/orvane;\n", text)
        self.assertIn("\nExec=orvane-desktop %u\n", text)
        self.assertIn("\nIcon=orvane-desktop\n", text)

    def test_the_archive_holds_the_same_layout_in_one_folder(self):
        def files(root):
            return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
        tops = {m.name.split("/", 1)[0] for m in self.tar_members}
        self.assertEqual(tops, {os.path.basename(self.folder)})
        # The registration in another test writes beside the package's bridge: compare packed files.
        packed = sorted(line.split()[-1].removeprefix("./usr/") for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
                        if not line.startswith("d"))
        self.assertEqual(sorted(m.name.split("/", 1)[1] for m in self.tar_members if m.isfile()), packed)
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.folder, "bin", program), os.X_OK), program)
        self.assertTrue(set(EXPECTED) <= set(files(self.folder)))

    def test_each_package_records_its_kind_and_a_plain_build_none(self):
        sandbox = Sandbox(self.work, "kind")
        for folder, kind in ((os.path.join(self.usr, "bin"), "deb"), (os.path.join(self.folder, "bin"), "tar"),
                             (os.path.join(BUILD, "bin"), None), (self.at("plain", "bin"), None)):
            out = run([os.path.join(folder, "orvane-desktop"), "--version"], env=sandbox.env).stdout
            expected = f"orvane-desktop {self.version()}\n" + (f"package: {kind}\n" if kind else "")
            self.assertEqual(out, expected, folder)
        # Nothing of the session was touched by --version.
        self.assertEqual(os.listdir(sandbox.path("home/.config")), [])
        self.assertEqual(os.listdir(sandbox.path("run")), [])

    def test_the_packaged_command_line_starts_its_own_engine_and_downloads(self):
        served = tempfile.mkdtemp(dir=self.work)
        body = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(served, "file.bin"), "wb") as f:
            f.write(body)
        handler = functools.partial(Quiet, directory=served)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sandbox = Sandbox(self.work, "cli")
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/file.bin"
            cli = os.path.join(self.usr, "bin", "orvane")
            result = subprocess.run([cli, "add", url, "--wait", "--dir", sandbox.path("downloads")],
                                    env=sandbox.env, capture_output=True, text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            # The finished file's path comes last, after the line naming the new download.
            path = result.stdout.strip().splitlines()[-1]
            self.assertEqual(path, sandbox.path("downloads", "file.bin"))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), body)
            engines = [p for p in sandbox.pids() if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "orvaned"]
            self.assertEqual([os.readlink(f"/proc/{p}/exe") for p in engines], [os.path.join(self.usr, "bin", "orvaned")])
            run([cli, "daemon", "stop"], env=sandbox.env, timeout=60)
            until("the engine to stop", lambda: not sandbox.pids(), 30)
        finally:
            sandbox.end()
            server.shutdown()
            server.server_close()

    def test_the_packaged_bridge_registers_with_the_browsers_of_a_new_home(self):
        sandbox = Sandbox(self.work, "bridge")
        bridge = os.path.join(self.folder, "bin", "orvane-nmh")
        run([bridge, "--register"], env=sandbox.env, timeout=60)
        manifests = self.manifests(sandbox)
        self.assertEqual({m["path"] for m in manifests.values()}, {bridge})
        # Beside the bridge of a folder the user may write, as in the build tree.
        with open(os.path.join(self.folder, "bin", "nmh", "chromium", f"{HOST}.json")) as f:
            self.assertEqual(json.load(f), manifests["google-chrome"])
        run([bridge, "--unregister"], env=sandbox.env, timeout=60)
        self.assertEqual(self.manifests(sandbox), {})

    def test_the_desktop_registers_the_scheme_and_the_bridge_from_a_folder_the_user_cannot_write(self):
        # As another user when run as root (who may write anywhere), else with the folder made
        # read-only: as a system install in /usr/bin is.
        bin_dir = os.path.join(self.usr, "bin")
        uid = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else None
        sandbox = Sandbox(self.work, "desktop", uid)
        mode = os.stat(bin_dir).st_mode
        if uid is None:
            os.chmod(bin_dir, 0o555)
        display, xvfb = start_xvfb()
        try:
            env = dict(sandbox.env, DISPLAY=display, GDK_BACKEND="x11", GTK_A11Y="none")
            log_path = sandbox.path("tmp", "desktop.log")
            with open(log_path, "w") as log:
                desktop = subprocess.Popen(sandbox.command([os.path.join(bin_dir, "orvane-desktop"), "--background"]),
                                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            data = sandbox.path("home/.local/share")
            marker = os.path.join(data, HOST, f".nmh-registered-{self.version()}")
            until("the bridge marker", lambda: os.path.exists(marker) or desktop.poll() is not None)
            if desktop.poll() is not None:
                with open(log_path) as log:
                    self.fail(f"the desktop ended with {desktop.returncode}: {log.read()}")
            self.assertEqual({m["path"] for m in self.manifests(sandbox).values()}, {os.path.join(bin_dir, "orvane-nmh")})
            self.assertFalse(os.path.exists(os.path.join(bin_dir, "nmh")))
            self.assertTrue(os.path.exists(os.path.join(data, HOST, "nmh", "chromium", f"{HOST}.json")))
            self.assertFalse(os.path.exists(os.path.join(bin_dir, f".nmh-registered-{self.version()}")))
            entry = os.path.join(data, "applications", f"{HOST}.desktop")
            until("the scheme entry", lambda: os.path.exists(entry))
            with open(entry) as f:
                self.assertIn(f"\nExec={os.path.join(bin_dir, 'orvane-desktop')} %u\n", f.read())
            mimeapps = sandbox.path("home/.config/mimeapps.list")
            until("the scheme's default handler", lambda: os.path.exists(mimeapps) and
                  f"x-scheme-handler/orvane={HOST}.desktop" in open(mimeapps).read())
            desktop.send_signal(signal.SIGTERM)
            desktop.wait(60)
        finally:
            sandbox.end()
            xvfb.terminate()
            xvfb.wait()
            os.chmod(bin_dir, mode)

    @staticmethod
    def manifests(sandbox):
        folders = {
            "google-chrome": "home/.config/google-chrome/NativeMessagingHosts",
            "microsoft-edge": "home/.config/microsoft-edge/NativeMessagingHosts",
            "chromium": "home/.config/chromium/NativeMessagingHosts",
            "brave": "home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
            "firefox": "home/.mozilla/native-messaging-hosts",
        }
        found = {}
        for browser, folder in folders.items():
            path = sandbox.path(folder, f"{HOST}.json")
            if os.path.exists(path):
                with open(path) as f:
                    found[browser] = json.load(f)
        if found:
            assert set(found) == set(folders), found.keys()
        return found

    @staticmethod
    def version():
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_PROJECT_VERSION:"):
                    return line.split("=", 1)[1].strip()
        raise AssertionError("no project version in the cache")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise AssertionError("Xvfb did not start")
    return f":{number}", xvfb


if __name__ == "__main__":
    if not BUILD:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
