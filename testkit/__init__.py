"""Test kit shared by quarvel's tests, demo and benchmarks: the simulated PLC
(`simplc`, `simplc_process`, `originator`) and the NATS helpers. See README.md.
"""
