"""Test kit shared by quarvel's tests, demo and benchmarks.

`testkit.simplc` is a simulated EtherNet/IP adapter (a PLC's I/O side) written from the
protocol facts alone; `testkit.simplc_process` runs it as a subprocess fixture.
"""
