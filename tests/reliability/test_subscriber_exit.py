"""The NATS subscriber helper (quarvel-natssub), started and stopped over and over: it must end
cleanly every time. Under tools/sanitize it runs ASan-built, where a callback that nats.c
delivers after the helper's main loop has returned shows up as a stack-use-after-scope report."""
import subprocess

from testkit.nats_subscriber import natssub_executable

CYCLES = 60


def test_subscriber_helper_ends_cleanly_every_time(nats):
    codes = []
    for _ in range(CYCLES):
        helper = subprocess.Popen([str(natssub_executable()), nats.url, "helper.exit"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert helper.stdout.readline() == b"READY\n"
        helper.terminate()
        helper.wait(timeout=10)
        helper.stdout.close()
        helper.stderr.close()
        codes.append(helper.returncode)
    assert codes == [0] * CYCLES
