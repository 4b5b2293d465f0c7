import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, HERE)

import pytest  # noqa: E402

from emulator import KSTX, KSTX_SIM, Emulator, wait_for_text  # noqa: E402


def _require_build():
    for program in (KSTX, KSTX_SIM):
        if not os.access(program, os.X_OK):
            pytest.fail(f"{program} is not built (set KSTX_BUILD_DIR to the build directory)")


@pytest.fixture(scope="session")
def board(tmp_path_factory):
    """One emulated board, ten times faster than real time, and the files of every scan and
    acquisition on it."""
    _require_build()
    sim = Emulator(tmp_path_factory.mktemp("board"), "--time-scale", "10")
    yield sim
    sim.stop()


@pytest.fixture(scope="session")
def threshold_file(board):
    board.kstx("threshold_scan", "-r", "th.txt", "-w", "1000")
    return board.path("th.txt")


@pytest.fixture(scope="session")
def photon_count_file(board):
    board.kstx("photon_count", "-r", "pcr.txt", "-e", "2", "5", "-V", "63", "63", "-v", "0",
               "45", "-m", "50")
    return board.path("pcr.txt")


@pytest.fixture(scope="session")
def tdc_files(board):
    """The calibration file and the bin-widths file of one step at 190 MHz, with enough events
    that every code's width is known to a few per cent, and calibrated events."""
    board.kstx("tdc_calib", "-r", "190", "190", "-e", "6000000", "-v", "30", "-J", "-o",
               "cal.txt")
    board.kstx("tdc_acq", "-i", "cal.txt", "-e", "100000", "-o", "events.txt")
    return dict(calibration=board.path("cal.txt"),
                bins=board.path("tdc_calib_bins_190mhz.txt"), events=board.path("events.txt"))


@pytest.fixture(scope="session")
def acquire_file(board):
    board.kstx("acquire", "-w", "50", "50", "50", "50", "40", "40", "-e", "100000", "-o",
               "acquire.txt")
    return board.path("acquire.txt")


JITTER_PS = 100.0


@pytest.fixture(scope="session")
def coincidence_files(tmp_path_factory):
    """The event files of a master and a slave board on the coincidence cable, each board
    seeing the shared pulses with a jitter of JITTER_PS."""
    _require_build()
    directory = tmp_path_factory.mktemp("pair")
    (directory / "board.profile").write_text(
        f"base = default\ncoincidence_jitter_ps = {JITTER_PS}\n")
    sim = Emulator(directory, "--profile", str(directory / "board.profile"), "--boards", "2",
                   "--cable", "1:2")
    try:
        for serial in ("KX0001", "KX0002"):
            sim.kstx("tdc_calib", "-b", serial, "-r", "190", "190", "-e", "300000", "-v", "30",
                     "-o", f"{serial}.cal")
        master, log = sim.start_kstx("tdc_acq", "-b", "KX0001", "-i", "KX0001.cal", "-e",
                                     "300000", "-o", "master.txt", "-A", "-c")
        assert wait_for_text(log, "Waiting for the Slave board for CRT test ("), log.read()
        sim.kstx("tdc_acq", "-b", "KX0002", "-i", "KX0002.cal", "-e", "300000", "-o",
                 "slave.txt", "-c")
        assert wait_for_text(log, "Press [ENTER] to exit..."), log.read()
        master.communicate("\n", timeout=60)
        assert master.returncode == 0
    finally:
        sim.stop()
    return sim.path("master.txt"), sim.path("slave.txt")
