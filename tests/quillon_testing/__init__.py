"""Helpers shared by the Python tests and the benchmarks: the simulators as child
processes on pseudo-terminals (pty_tools), our AVR bootloader in a simulated chip
(chip), the flasher as a child process and what its output looks like
(flasher_process), firmware-like images and their hex files (images), child processes
that must not be left behind (processes), an X display of its own (xvfb), and the
Arduino package's properties as the IDE reads them and the IDE itself (arduino).

CTest and the benchmark targets put the folder above this one on PYTHONPATH; to run a
test module by hand, do the same: `PYTHONPATH=$PWD/tests python3 -m unittest ...`."""
