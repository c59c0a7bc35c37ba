"""The command line: `quarvel-gateway [--check] CONFIG`. Exit status 0 after a clean stop or a
good --check, 2 when the file is refused (one line per problem), 1 when the gateway cannot run."""
from __future__ import annotations

import argparse
import sys

from quarvel_gateway import config, limits, log

EXIT_BAD_CONFIG = 2


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="quarvel-gateway",
        description="Run a plant's EtherNet/IP-to-NATS bridges from one TOML file.")
    parser.add_argument("config", help="the plant file (TOML)")
    parser.add_argument("--check", action="store_true",
                        help="validate the file, print every bridge's effective settings and exit")
    args = parser.parse_args(argv)
    # before the check too: --check answers for the limits the gateway will run with
    limits.raise_soft_limit()
    try:
        plan = config.load(args.config)
        if too_large := limits.problem(plan):
            raise config.ConfigError([too_large])
    except config.ConfigError as error:
        for problem in error.problems:
            print(f"{args.config}: {problem}", file=sys.stderr)
        return EXIT_BAD_CONFIG
    if args.check:
        print("\n".join(config.describe(plan)))
        return 0
    log.set_threshold(plan.log_level)
    from quarvel_gateway.supervisor import Supervisor
    return Supervisor(args.config, plan).run()
