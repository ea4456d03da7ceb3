"""The pty tools' own contract, with small shell stand-ins for the simulators: what a
tool that never serves its pseudo-terminal reports, and where a tool keeps its counter
and flash files."""
import os
import tempfile
import unittest

from quillon_testing.pty_tools import PtyTool

# Stand-ins started as `sh -c SCRIPT NAME --stats FILE --flash-out FILE` ($2 and $4 are
# the two files): one serves until SIGTERM and then writes both files, as the simulators
# do; one ends at once with a complaint.
SERVES = ('trap \'echo runs=1 >"$2"; printf "\\000\\377" >"$4"; exit 0\' TERM; '
          'echo /dev/pts/fake; while :; do sleep 0.05; done')
FAILS = 'echo "cannot open the pty: no room" >&2; exit 3'


def tool(script, work=None):
    return PtyTool(["sh", "-c", script, "stand-in"], work)


class PtyToolTest(unittest.TestCase):
    def setUp(self):
        # The folders the tools make for themselves go here, to be counted.
        temp = tempfile.TemporaryDirectory(prefix="pty-tools-test-")
        self.addCleanup(temp.cleanup)
        self.temp = temp.name
        saved, tempfile.tempdir = tempfile.tempdir, self.temp
        self.addCleanup(setattr, tempfile, "tempdir", saved)

    def test_a_tool_that_prints_no_path_is_reported_with_what_it_said(self):
        with self.assertRaises(RuntimeError) as raised:
            tool(FAILS)
        self.assertIn("sh printed no pty path", str(raised.exception))
        self.assertIn("cannot open the pty: no room", str(raised.exception))
        self.assertEqual(os.listdir(self.temp), [])

    def test_without_a_work_folder_the_files_live_until_the_with_block_ends(self):
        with tool(SERVES) as served:
            self.assertEqual(served.path, "/dev/pts/fake")
            served.close()
            self.assertEqual(served.stats(), {"runs": "1"})
            self.assertEqual(served.flash(), b"\x00\xff")
        self.assertEqual(os.listdir(self.temp), [])

    def test_the_files_stay_in_a_work_folder_given(self):
        work = os.path.join(self.temp, "work")
        os.mkdir(work)
        with tool(SERVES, work) as served:
            served.stop()
        self.assertEqual(sorted(os.listdir(work)), ["flash.bin", "stats"])
        self.assertEqual(os.listdir(self.temp), ["work"])


if __name__ == "__main__":
    unittest.main()
