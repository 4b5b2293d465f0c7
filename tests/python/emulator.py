"""The real kstx against a real kstx-sim: a daemon on a socket in a temporary directory, commands
run in that directory, the emulator's truth through its control commands."""

import os
import subprocess
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("KSTX_BUILD_DIR", os.path.join(REPO, "build")))
KSTX = os.path.join(BUILD, "src", "kstx")
KSTX_SIM = os.path.join(BUILD, "sim", "kstx-sim")
KSTX_PLOT = os.path.join(BUILD, "src", "kstx-plot")


class Emulator:
    def __init__(self, directory, *options):
        self.dir = str(directory)
        self.socket = os.path.join(self.dir, "kstx-sim.sock")
        self.log = open(os.path.join(self.dir, "kstx-sim.log"), "w")
        self.process = subprocess.Popen([KSTX_SIM, "--socket", self.socket, *options],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"kstx-sim did not start: {open(self.log.name).read()}")
            time.sleep(0.05)
        self.env = dict(os.environ, KSTX_SIM=self.socket, KSTX_DEVEL="1")

    def path(self, name):
        return os.path.join(self.dir, name)

    def kstx(self, *args):
        run = subprocess.run([KSTX, *args], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, f"kstx {' '.join(args)}:\n{run.stdout}\n{run.stderr}"
        return run.stdout

    def start_kstx(self, *args):
        log = open(self.path(f"kstx-{args[0]}-{len(os.listdir(self.dir))}.log"), "w+")
        process = subprocess.Popen([KSTX, *args], cwd=self.dir, env=self.env,
                                   stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                                   text=True)
        return process, log

    def ctl(self, *args):
        return subprocess.run([KSTX_SIM, "ctl", "--socket", self.socket, *args],
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def wait_for_text(log, text, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log.seek(0)
        if text in log.read():
            return True
        time.sleep(0.1)
    return False


def plot(*args):
    """kstx-plot through its launcher, as a user runs it."""
    return subprocess.run([KSTX_PLOT, *args], capture_output=True, text=True, timeout=300)
