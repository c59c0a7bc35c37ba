"""Fixtures of the end-to-end tests: those of testkit.bridge_fixtures; the helpers the tests share
are in testkit.helpers."""
from testkit.bridge_fixtures import log, make_bridge, make_plc, nats, plc, subscriber  # noqa: F401
