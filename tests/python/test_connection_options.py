"""configure_connection: the T->O connection type beside the constructor, refused at once when it
can never work, logged when kept, and judged by the same rule the plant file is judged by."""
import pytest

import quarvel

REFUSED = [
    ({"t2o": "broadcast"}, ValueError,
     'configure_connection: t2o must be "point-to-point" or "multicast", not "broadcast"'),
    ({"interface": "eth1"}, ValueError,
     'configure_connection: interface is used by multicast T->O only (t2o = "multicast")'),
    ({"t2o": "multicast", "interface": ""}, ValueError,
     "configure_connection: interface must name a network interface or its IPv4 address, not be empty"),
    ({"t2o": 1}, TypeError, None),
    ({"ttl": 1}, TypeError, None),
]


@pytest.mark.parametrize("options, error, text", REFUSED, ids=["unknown type", "interface alone", "empty interface",
                                                                "type not a str", "unknown keyword"])
def test_unusable_options_are_refused_at_once(options, error, text):
    bridge = quarvel.Quarvel("10.0.0.5", "nats://127.0.0.1:4222", "plc.data")
    with pytest.raises(error) as raised:
        bridge.configure_connection(**options)
    if text is not None:
        assert str(raised.value) == text
    # The plant file's judge says the same (without the method's name).
    if error is ValueError:
        assert quarvel._connection_problem(**options) == text.removeprefix("configure_connection: ")


def test_options_kept_for_the_next_start_are_logged(capfd):
    bridge = quarvel.Quarvel("10.0.0.5", "nats://127.0.0.1:4222", "plc.data")
    bridge.configure_connection(t2o="multicast", interface="eth1")
    bridge.configure_connection(t2o="multicast")
    bridge.configure_connection()
    lines = [line for line in capfd.readouterr().err.splitlines() if "Connection options" in line]
    assert lines == ["[INFO] Connection options for the next start: t2o=multicast interface=eth1",
                     "[INFO] Connection options for the next start: t2o=multicast",
                     "[INFO] Connection options for the next start: t2o=point-to-point"]
    assert quarvel._connection_problem(t2o="multicast", interface="10.1.2.3") == ""
