"""Fault campaigns against the real bridge, the simulated PLC and a real nats-server.

Each campaign is a function that runs a bounded number of cycles and returns its figures;
`python3 -m testkit.campaigns.<name>` runs the long form and prints them, and
tests/reliability runs the short form of each and checks the same figures.
"""
