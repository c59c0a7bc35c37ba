"""Test kit shared by quarvel's tests, demo, benchmarks and fault campaigns: the simulated PLC
(`simplc`, `simplc_process`, `originator`), the NATS helpers, the shared small helpers
(`helpers`), the bridge fixtures (`bridge_fixtures`) and the campaigns (`campaigns`). See README.md.
"""
