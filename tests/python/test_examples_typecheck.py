"""mypy accepts the examples as they are, and the type stubs make it refuse wrong calls.

Against the installed module (QUARVEL_USE_INSTALLED) mypy finds the installed stub package,
otherwise the source tree's stubs, laid out as the package they describe.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
SOURCE_STUBS = TOP / "src" / "module" / "quarvel-stubs"

# Each line is wrong in a way only the stubs can tell; mypy must name it.
WRONG = {
    'quarvel.Quarvel("10.0.0.1", "nats://h:4222", "s", rpi="10000")':
        r'Argument "rpi" to "Quarvel" has incompatible type "str"',
    'quarvel.Quarvel("10.0.0.1", "nats://h:4222", "s", rpi=10.0)':
        r'Argument "rpi" to "Quarvel" has incompatible type "float"',
    'quarvel.Quarvel("10.0.0.1", "nats://h:4222")':
        r'Missing positional argument "nats_subject"',
    'quarvel.Quarvel("10.0.0.1", "nats://h:4222", "s").start(1)':
        r'Too many arguments for "start"',
    'count: str = quarvel.Quarvel("10.0.0.1", "nats://h:4222", "s").get_received_count()':
        r'Incompatible types in assignment \(expression has type "int"',
    'quarvel.devices.ClipX.T2O_ASSEMBLY = 7':
        r'Cannot assign to final attribute "T2O_ASSEMBLY"',
    'preset: AssemblyPreset = quarvel.Quarvel':
        r'Incompatible types in assignment .* variable has type "AssemblyPreset"',
}


def test_examples_pass_and_wrong_calls_fail(tmp_path):
    env = dict(os.environ)
    if not os.environ.get("QUARVEL_USE_INSTALLED"):
        shutil.copytree(SOURCE_STUBS, tmp_path / "stubs" / "quarvel")
        env["MYPYPATH"] = str(tmp_path / "stubs")
    wrong = tmp_path / "wrong_calls.py"
    wrong.write_text("import quarvel\nfrom quarvel.devices import AssemblyPreset\n\n" + "\n".join(WRONG) + "\n")
    # Imported modules (the test kit the demo uses) are not the examples' business: silent.
    result = subprocess.run([sys.executable, "-m", "mypy", "--follow-imports=silent", "--cache-dir", os.devnull,
                             "examples", str(wrong)],
                            cwd=TOP, env=env, capture_output=True, text=True, timeout=300)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if not e.startswith(str(wrong))], result.stdout + result.stderr
    for number, (line, message) in enumerate(WRONG.items(), start=4):
        found = [e for e in errors if e.startswith(f"{wrong}:{number}:")]
        assert any(re.search(message, e) for e in found), f"{line!r}: {found or 'no error'}"
    assert len(errors) == len(WRONG), result.stdout
