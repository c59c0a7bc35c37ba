"""Fixtures of the values tests: those of testkit.bridge_fixtures."""
from testkit.bridge_fixtures import log, make_bridge, make_plc, nats, plc, subscriber  # noqa: F401
