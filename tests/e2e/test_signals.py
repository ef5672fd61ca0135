"""zt-fix waiting for its key in a real terminal: a signal, or a stop and a
resume, must leave the terminal's modes as they were before it started.  The
modes are read from outside the pane, under dash, which puts back nothing of
its own."""

import os
import signal
import subprocess
import time
import unittest

import ztdata
from ztdata import ScratchTestCase, Tmux
import tools


@tools.needs("test", "tmux")
@unittest.skipIf(ztdata.WINDOWS, "POSIX signals and job control: a Windows program gets "
                 "console events instead (Ctrl-C is tested with the screens)")
class KeyWaitUnderSignals(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        ztdata.write(self.data, "REVIEW.ZTF", ztdata.review("A", old=True))
        ztdata.write(self.data, "INDEX.ZTF", ztdata.index("A", old=True))
        self.files = ztdata.snapshot(self.data)
        self.program = ztdata.program_file("zt-fix")
        self.term = Tmux("signals-" + self.id().split(".")[-1], Tmux.SH)
        self.addCleanup(self.term.close)
        self.before = self.term.modes()
        self.assertIn("icanon", self.before)

    def start(self, then="; echo STATUS=$?"):
        self.term.type_line("%s %s%s" % (self.program, self.data, then))
        self.term.wait_for(lambda s: "Press <Y>es to continue" in s)
        self.term.wait_for_key_mode()
        return self.pid()

    def pid(self):
        # The process on this pane's terminal, whatever else runs at the time.
        found = subprocess.run(["ps", "-t", self.term.tty.replace("/dev/", ""), "-o", "pid=,comm="],
                               capture_output=True, text=True).stdout
        pids = [int(line.split()[0]) for line in found.splitlines() if line.split()[1:] == ["zt-fix"]]
        self.assertEqual(len(pids), 1, found)
        return pids[0]

    def assert_as_before(self):
        self.term.wait_for_modes(self.before)
        self.assertEqual(self.term.modes(), self.before)
        self.assertEqual(ztdata.snapshot(self.data), self.files)

    def test_termination_signals_restore_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.term.type_line("clear")
                pid = self.start()
                os.kill(pid, sig)
                self.assertEqual(self.term.status(), 128 + sig)
                self.assert_as_before()

    def test_stop_and_resume_restores_then_takes_the_key_mode_up_again(self):
        self.start(then="")  # the status comes from fg
        self.term.send("C-z")
        self.term.wait_for(lambda s: "Stopped" in s)
        # While it is stopped the terminal is as it was.
        self.term.wait_for_modes(self.before)
        self.assertEqual(self.term.modes(), self.before)
        self.term.type_line("fg; echo STATUS=$?")
        # Back in the key wait: one key, no Enter, ends it.
        self.term.wait_for_key_mode()
        self.term.send("-l", "n")
        self.assertEqual(self.term.status(), 3)
        self.assert_as_before()


if __name__ == "__main__":
    unittest.main()
