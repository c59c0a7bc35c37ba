"""configure_nats: NATS options beyond the constructor, refused when given if they can never work,
named in every error, shown as paths only, and never echoing a secret."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from quarvel import Quarvel
from testkit.nkeys import KeyPair

REQUIRED = ("10.0.0.5", "nats://127.0.0.1:4222", "plc.data")
USER = KeyPair.user()


@pytest.fixture
def files(tmp_path):
    made = {}
    for name in ("line1.creds", "line1.jwt", "line1.nk", "ca.pem", "client.pem", "client-key.pem"):
        made[name] = tmp_path / name
        made[name].write_text("x\n")
    made["huge.creds"] = tmp_path / "huge.creds"
    made["huge.creds"].touch()
    os.truncate(made["huge.creds"], 1 << 30)  # sparse: no disk used
    return made


REFUSED = [
    # (options, exception, text of the error)
    ({"creds": "/tmp/a\nb.creds"}, ValueError, "configure_nats: creds: the path holds a control character"),
    ({"tls_ca": "/tmp/a\nb.pem"}, ValueError,
     r"configure_nats: tls_ca: the path holds a control character: /tmp/a\x0ab.pem"),
    # A secret pasted where its file's path belongs is never shown.
    ({"nkey_seed_file": "{seed}", "nkey": USER.public}, ValueError,
     "configure_nats: nkey_seed_file: cannot open the file it names: No such file or directory"),
    ({"tls_cert": "line1.creds", "tls_key": "-----BEGIN PRIVATE KEY-----"}, ValueError,
     "configure_nats: tls_key: cannot open the file it names: No such file or directory"),
    ({"tls_ca": "{tmp}"}, ValueError, "configure_nats: tls_ca: not a regular file: {tmp}"),
    ({"creds": "{tmp}/missing.creds"}, ValueError,
     "configure_nats: creds: cannot open the file it names: No such file or directory"),
    ({"creds": ""}, ValueError, "configure_nats: creds: empty (None leaves it unset)"),
    ({"creds": "huge.creds"}, ValueError, "configure_nats: creds: larger than 1048576 bytes: the file it names"),
    ({"creds": 5}, TypeError, "configure_nats: creds must be a str or os.PathLike[str] path, not int"),
    ({"tls_ca": b"/etc/ssl"}, TypeError, "configure_nats: tls_ca must be a str or os.PathLike[str] path, not bytes"),
    ({"name": 1.5}, TypeError, "configure_nats: name must be a str, not float"),
    ({"name": "line\r1"}, ValueError, r"configure_nats: name: holds a control character: line\x0d1"),
    ({"nkey": "{seed}", "nkey_seed_file": "line1.nk"}, ValueError,
     "configure_nats: nkey: not a user public key (56 characters of base32 starting with U)"),
    ({"nkey": USER.public}, ValueError, "configure_nats: nkey_seed_file: needed with nkey"),
    ({"nkey_seed_file": "line1.nk"}, ValueError,
     "configure_nats: nkey_seed_file: needs nkey (the user's public key) or user_jwt_file"),
    ({"creds": "line1.creds", "nkey_seed_file": "line1.nk"}, ValueError,
     "configure_nats: creds: holds both the user JWT and its seed; give it alone, without user_jwt_file, nkey "
     "or nkey_seed_file"),
    ({"tls_cert": "client.pem"}, ValueError, "configure_nats: tls_key: tls_cert and tls_key go together"),
    ({"acknowledged": 1}, TypeError, "configure_nats: acknowledged must be a bool, not int"),
    ({"acknowledged": None}, TypeError, "configure_nats: acknowledged must be a bool, not NoneType"),
    ({"ack_timeout": "2"}, TypeError, "configure_nats: ack_timeout must be a number of seconds (int or float), not str"),
    ({"ack_timeout": True}, TypeError,
     "configure_nats: ack_timeout must be a number of seconds (int or float), not bool"),
    ({"ack_timeout": 0}, ValueError, "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not 0"),
    # A timeout near zero resent in a spin (229% CPU, 7% acknowledged at 1e-9).
    ({"ack_timeout": 1e-9}, ValueError, "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not 1e-09"),
    ({"ack_timeout": 0.099}, ValueError, "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not 0.099"),
    ({"ack_timeout": -1.5}, ValueError,
     "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not -1.5"),
    ({"ack_timeout": 60.5}, ValueError,
     "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not 60.5"),
    ({"ack_timeout": float("nan")}, ValueError,
     "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not nan"),
    ({"ack_timeout": float("inf")}, ValueError,
     "configure_nats: ack_timeout: must be from 0.1 to 60 seconds, not inf"),
]


@pytest.mark.parametrize("options, error, text", REFUSED, ids=[text.split(": ")[1] + f" ({i})"
                                                              for i, (_, _, text) in enumerate(REFUSED)])
def test_unusable_options_are_refused_when_given(tmp_path, files, capfd, options, error, text):
    def resolved(value):
        if isinstance(value, str) and value in files:
            return str(files[value])
        if value == "{seed}":  # the seed itself stays out of the test's parameters
            return USER.seed
        return value.replace("{tmp}", str(tmp_path)) if isinstance(value, str) else value

    bridge = Quarvel(*REQUIRED)
    capfd.readouterr()
    with pytest.raises(error) as raised:
        bridge.configure_nats(**{key: resolved(value) for key, value in options.items()})
    assert str(raised.value) == text.replace("{tmp}", str(tmp_path))
    assert str(raised.value).count(USER.seed) == 0
    assert capfd.readouterr().err == ""  # nothing kept, nothing logged


def test_options_are_shown_as_paths_and_replaced_by_each_call(files, capfd):
    bridge = Quarvel(*REQUIRED)
    bridge.configure_nats(creds=files["line1.creds"], tls_ca=str(files["ca.pem"]), name="line1")
    bridge.configure_nats(nkey=USER.public, nkey_seed_file=files["line1.nk"], tls_cert=files["client.pem"],
                          tls_key=files["client-key.pem"], tls_hostname="nats.plant")
    bridge.configure_nats(name="line1", acknowledged=True, ack_timeout=0.5)
    bridge.configure_nats(acknowledged=True, ack_timeout=60)
    bridge.configure_nats(ack_timeout=5)  # the timeout alone changes nothing: nothing is acknowledged
    bridge.configure_nats()
    lines = [line for line in capfd.readouterr().err.splitlines() if "NATS options" in line]
    assert lines == [
        f"[INFO] NATS options for the next start: name=line1 creds={files['line1.creds']} tls_ca={files['ca.pem']}",
        f"[INFO] NATS options for the next start: nkey={USER.public} nkey_seed_file={files['line1.nk']} "
        f"tls_cert={files['client.pem']} tls_key={files['client-key.pem']} tls_hostname=nats.plant",
        "[INFO] NATS options for the next start: name=line1 acknowledged=yes ack_timeout=0.5s",
        "[INFO] NATS options for the next start: acknowledged=yes ack_timeout=60s",
        "[INFO] NATS options for the next start: none",
        "[INFO] NATS options for the next start: none",
    ]
    assert repr(bridge) == "<Quarvel running=False received=0 published=0 reconnects=0>"


def test_options_are_keyword_only(files):
    with pytest.raises(TypeError):
        Quarvel(*REQUIRED).configure_nats(str(files["line1.creds"]))


def _child_env() -> dict[str, str]:
    """This interpreter's module path, and a sanitizer runtime that must come first, if any."""
    env = {"PYTHONPATH": os.pathsep.join(sys.path)}
    env.update({k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")})
    return env


@pytest.mark.skipif(os.geteuid() != 0, reason="needs another user to run as")
def test_a_file_readable_only_by_another_user_is_refused():
    folder = Path(tempfile.mkdtemp(prefix="quarvel-owner-"))
    try:
        folder.chmod(0o755)
        creds = folder / "line1.creds"
        creds.write_text("x\n")
        creds.chmod(0o600)  # root's alone
        program = ("import quarvel, sys\n"
                   "try:\n"
                   f"    quarvel.Quarvel('10.0.0.5', 'nats://127.0.0.1:4222', 's').configure_nats(creds={str(creds)!r})\n"
                   "except ValueError as error:\n"
                   "    print(error)\n")
        done = subprocess.run([sys.executable, "-c", program], user=65534, env=_child_env(),
                              capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == "configure_nats: creds: cannot open the file it names: Permission denied", done
    finally:
        for path in folder.iterdir():
            path.unlink()
        folder.rmdir()
