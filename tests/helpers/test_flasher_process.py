"""finish() on a process whose output is on a terminal of its own: the end of the output
is not the end of the process, and one that does not end within the timeout is ended, not
left behind."""
import subprocess
import sys
import unittest

from quillon_testing.flasher_process import finish, start_flasher

# Closes its terminal, so that the output ends, and then goes on running.
CLOSES_AND_STAYS = "import os, time; os.close(1); time.sleep(60)"


def left_behind(proc):
    """Ends the process if it still runs; its files closed."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()


class FinishOnATerminal(unittest.TestCase):
    def test_a_process_that_outlives_its_output_is_ended_at_the_timeout(self):
        proc = start_flasher(sys.executable, "-c", CLOSES_AND_STAYS, terminal=True)
        self.addCleanup(left_behind, proc)
        with self.assertRaises(subprocess.TimeoutExpired):
            finish(proc, timeout=1)
        self.assertIsNotNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
