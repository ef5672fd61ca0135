"""zt-fix waiting for its key in a real terminal: a signal, or a stop and a
resume, must leave the terminal's modes as they were before it started."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import ztdata
from ztdata import ScratchTestCase, Tmux


@unittest.skipUnless(Tmux.available(), "tmux is not installed")
class KeyWaitUnderSignals(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        ztdata.write(self.data, "REVIEW.ZTF", ztdata.review("A", old=True))
        ztdata.write(self.data, "INDEX.ZTF", ztdata.index("A", old=True))
        self.before_files = ztdata.snapshot(self.data)
        # A copy under a path of its own, so that the test finds its process
        # among others running at the same time.
        self.program = os.path.join(self.dir, "bin", "zt-fix")
        os.mkdir(os.path.dirname(self.program))
        shutil.copy(os.path.join(ztdata.BIN, "zt-fix"), self.program)
        self.tmux = Tmux("signals")
        self.status_file = os.path.join(self.dir, "status")
        self.settings = self.tmux.stty(os.path.join(self.dir, "before"))

    def tearDown(self):
        self.tmux.close()
        super().tearDown()

    def start(self):
        self.tmux.type_line("(%s %s; echo $? > %s)" % (self.program, self.data, self.status_file))
        self.tmux.wait_for(lambda s: "Press <Y>es to continue" in s)
        return self.pid()

    def pid(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = subprocess.run(["pgrep", "-f", "^" + self.program], capture_output=True, text=True)
            if found.stdout.strip():
                return int(found.stdout.split()[0])
            time.sleep(0.05)
        self.fail("zt-fix did not start")

    def status(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(self.status_file) and open(self.status_file).read().strip():
                return int(open(self.status_file).read())
            time.sleep(0.05)
        self.fail("zt-fix did not end")

    def assert_terminal_as_before(self):
        self.assertEqual(self.tmux.stty(os.path.join(self.dir, "after")), self.settings)
        self.assertEqual(ztdata.snapshot(self.data), self.before_files)

    def test_termination_signals_restore_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.status_file):
                    os.remove(self.status_file)
                pid = self.start()
                time.sleep(0.2)  # let it settle into the key wait
                os.kill(pid, sig)
                self.assertEqual(self.status(), 128 + sig)
                self.assert_terminal_as_before()

    def test_stop_and_resume_restores_then_takes_the_key_mode_up_again(self):
        self.start()
        time.sleep(0.2)
        self.tmux.send("C-z")
        self.tmux.wait_for(lambda s: "Stopped" in s)
        # While it is stopped the shell has its terminal back as it was.
        self.assertEqual(self.tmux.stty(os.path.join(self.dir, "stopped")), self.settings)
        self.tmux.type_line("fg")
        time.sleep(0.3)
        # Back in the key wait: one key, no Enter, ends it.
        self.tmux.send("-l", "n")
        self.assertEqual(self.status(), 3)
        self.assert_terminal_as_before()


if __name__ == "__main__":
    unittest.main()
