"""`quarvel-gateway nkey new FILE` and `nkey public FILE`: an NKey user for a NATS server's
`authorization { users = [{nkey: ...}] }`, without nk or nsc. Only the public key is printed."""
from __future__ import annotations

import argparse
import sys

from quarvel_gateway import nkey


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quarvel-gateway nkey",
                                     description="Make an NKey user seed, or show the public key of one.")
    actions = parser.add_subparsers(dest="action", required=True)
    new = actions.add_parser("new", help="write a new user seed to FILE (mode 0600), print its public key")
    new.add_argument("file")
    public = actions.add_parser("public", help="print the public key of the user seed in FILE")
    public.add_argument("file")
    args = parser.parse_args(argv)
    try:
        if args.action == "new":
            print(nkey.write_new_seed(args.file))
        else:
            print(nkey.public_key(nkey.seed_in_file(args.file)))
    except FileExistsError:
        print(f"quarvel-gateway nkey: {args.file} exists already: a seed is never overwritten", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"quarvel-gateway nkey: cannot {'write' if args.action == 'new' else 'read'} {args.file}: "
              f"{error.strerror}", file=sys.stderr)
        return 1
    except nkey.NKeyError as error:
        print(f"quarvel-gateway nkey: {args.file}: {error}", file=sys.stderr)
        return 1
    return 0
