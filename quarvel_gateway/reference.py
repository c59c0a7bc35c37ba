"""The plant file's reference and the manual pages, made from plant_keys and the command line: the
key tables of docs/plant.md, quarvel-plant.toml(5) and quarvel-gateway(1). The refusal examples
are the gateway's own lines, got by checking a plant with the key set wrong.
  python3 -m quarvel_gateway.reference markdown [--write docs/plant.md] | man DIR"""
from __future__ import annotations

import argparse
import copy
import re
import sys
from pathlib import Path
from typing import Any

from quarvel_gateway import plant_keys
from quarvel_gateway.plant_keys import KEYS, REQUIRED, Key

BEGIN = "<!-- plant keys: made by python3 -m quarvel_gateway.reference markdown; do not edit by hand -->"
END = "<!-- end of plant keys -->"

_BRIDGE = {"name": "line1", "plc_address": "192.168.1.10", "nats_subject": "plant.line1"}
_STORE = {"url": "nats://127.0.0.1:4222", "stream": "PLANT", "subjects": ["plant.>"], "max_age": "7d",
          "max_bytes": "10GiB"}
# Wrong values tried per type; the gateway's first two distinct lines about the key are shown.
_WRONG = {
    "string": [5, "a b"],
    "path": ["/nonexistent/file", ""],
    "boolean": ["yes"],
    "duration": ["7 days", 0],
    "size": ["10GB"],
    "array of strings": [[], ["plant..x"]],
    "table": [5],
}


def _base(key: Key) -> dict[str, Any]:
    document: dict[str, Any] = {"bridge": [dict(_BRIDGE)]}
    if key.table == "store":
        document["store"] = dict(_STORE)
    else:
        document["nats"] = {"url": "nats://127.0.0.1:4222"}
    if key.table == "metrics":
        document["metrics"] = {"listen": "127.0.0.1:9108"}
    return document


def _place(document: dict[str, Any], key: Key, value: Any) -> None:
    if key.table == "bridge":
        document["bridge"][0][key.name] = value
    elif key.table == "bridge.nats":
        document["bridge"][0]["nats"] = {key.name: value}
    elif key.table == "layout":
        document["layout"] = {"block": {"field": {"type": "UINT", "offset": 0, key.name: value}}}
    else:
        document.setdefault(key.table, {})[key.name] = value


def _without(document: dict[str, Any], key: Key) -> None:
    (document["bridge"][0] if key.table == "bridge" else document[key.table]).pop(key.name, None)


def _wrong_values(key: Key) -> list[Any]:
    if key.type == "integer":
        bounds = re.match(r"(\d+)-(\d+)", key.accepted)
        if bounds is None:  # no upper bound ("0 and up")
            return [-1]
        low, high = (int(n) for n in bounds.groups())
        return [low - 1, high + 1]
    return _WRONG.get(key.type, [5])


def refusals(key: Key) -> list[str]:
    """The gateway's lines for this key set wrong (and left out, when it is required)."""
    from quarvel_gateway import config
    lines: list[str] = []
    attempts = []
    for value in _wrong_values(key):
        document = _base(key)
        _place(document, key, value)
        attempts.append(document)
    if key.default is REQUIRED and key.table in ("bridge", "store", "metrics"):
        document = _base(key)
        _without(document, key)
        attempts.append(document)
    mention = f'key "{key.name}"'
    for document in attempts:
        try:
            config.parse(copy.deepcopy(document))
        except config.ConfigError as error:
            found = [p for p in error.problems if mention in p]
            if found and found[0] not in lines:
                lines.append(found[0])
    return lines[:3]


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def markdown(module: Any) -> str:
    """The key tables of docs/plant.md, between its markers."""
    out = [BEGIN]
    for table, title in plant_keys.TABLE_TITLES.items():
        rows = [key for key in KEYS if key.table == table]
        if not rows:
            continue
        out += ["", f"### `{title}`", "",
                "| Key | Type | Default | Accepted | What it is | Refusal (the gateway's own lines) |",
                "|---|---|---|---|---|---|"]
        for key in rows:
            default = plant_keys.default_of(key, module)
            shown = plant_keys.shown(default) if isinstance(default, plant_keys.Marker) else f"`{plant_keys.shown(default)}`"
            refused = "<br>".join(f"`{_cell(line)}`" for line in refusals(key)) or "-"
            out.append(f"| `{key.name}` | {key.type} | {shown} | {_cell(key.accepted)} | "
                       f"{_cell(key.description)} | {refused} |")
    out += ["", END]
    return "\n".join(out)


def with_keys(page: str, tables: str) -> str:
    """The page with its key tables (between the markers, or in place of @@KEYS@@) replaced."""
    if BEGIN in page and END in page:
        return page[:page.index(BEGIN)] + tables + page[page.index(END) + len(END):]
    return page.replace("@@KEYS@@", tables)


def _roff(text: str) -> str:
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + line) if line[:1] in (".", "'") else line for line in text.split("\n"))


_DATE = "January 2027"


def plant_manpage(module: Any) -> str:
    """quarvel-plant.toml(5)."""
    out = [f'.TH QUARVEL\\-PLANT.TOML 5 "{_DATE}" "quarvel {module.__version__}" "File Formats"',
           ".SH NAME", "quarvel\\-plant.toml \\- the plant file of quarvel\\-gateway",
           ".SH DESCRIPTION",
           _roff("A TOML file with one [[bridge]] table per PLC data stream, read by quarvel-gateway(1) "
                 "at start and on SIGHUP. The whole file is checked before anything starts: unknown "
                 "tables and keys, wrong types and values outside what is accepted are refused with one "
                 "line per problem, naming the bridge and the key, and exit status 2."),
           ".PP",
           _roff("A bridge's setting comes from, weakest first: the module's default, the [defaults] "
                 "preset, the [defaults] keys, the bridge's preset, the bridge's own keys. [defaults] "
                 "takes any [[bridge]] key but name and nats. A relative path is taken from "
                 "$CREDENTIALS_DIRECTORY when systemd sets it.")]
    for table, title in plant_keys.TABLE_TITLES.items():
        rows = [key for key in KEYS if key.table == table]
        if not rows:
            continue
        out += [".SH " + _roff(title)]
        if table == "bridge.nats":
            out.append(_roff("A bridge's own identity: the identity keys (creds, user_jwt_file, nkey, "
                             "nkey_seed_file) replace those of [nats] as a whole, the others one by one."))
        for key in rows:
            shown = plant_keys.shown(plant_keys.default_of(key, module))
            out += [".TP", f".B {key.name}", _roff(f"{key.description} Type: {key.type}; default: {shown}; "
                                                   f"accepted: {key.accepted}.")]
    out += [".SH EXAMPLE", ".nf", _roff('[nats]\nurl = "nats://127.0.0.1:4222"\n\n[metrics]\n'
                                        'listen = "127.0.0.1:9108"\n\n[[bridge]]\nname = "line1-clipx"\n'
                                        'plc_address = "192.168.1.10"\nnats_subject = "plant.line1.clipx"\n'
                                        'preset = "ClipX"\nt2o_size = 32\nrpi = 10000\nport = 2223'), ".fi",
            ".SH FILES", ".TP", ".I /etc/quarvel/plant.toml", "The plant of quarvel\\-gateway.service.",
            ".SH SEE ALSO", ".BR quarvel\\-gateway (1)"]
    return "\n".join(out) + "\n"


def _epilog_sections(epilog: str) -> list[tuple[str, list[tuple[str, str]]]]:
    """The sections of the command's epilog: a heading ending in ':' (the text in its brackets
    dropped), then items of a term and its text, continued by deeper indented lines."""
    sections: list[tuple[str, list[tuple[str, str]]]] = []
    for line in epilog.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" ") and line.rstrip().endswith(":"):
            sections.append((re.sub(r"\s*\(.*\)", "", line.rstrip().rstrip(":")), []))
        elif not line.startswith(" "):
            sections[-1][1].append(("", line.strip()))  # a note under the section's items
        elif (match := re.match(r"  (\S.*?)(?:\s{2,}(.*))?$", line)) and not line.startswith("   "):
            sections[-1][1].append((match[1], match[2] or ""))
        else:
            term, text = sections[-1][1][-1]
            sections[-1][1][-1] = (term, f"{text} {line.strip()}".strip())
    return sections


class _Parsed(Exception):
    pass


def _command_parser():
    """The parser the command builds, caught as it parses (the command line keeps it to itself)."""
    from quarvel_gateway import cli
    caught = []

    def catch(parser, *args, **kwargs):
        caught.append(parser)
        raise _Parsed

    original = argparse.ArgumentParser.parse_args
    argparse.ArgumentParser.parse_args = catch
    try:
        cli.main(["CONFIG"])
    except _Parsed:
        pass
    finally:
        argparse.ArgumentParser.parse_args = original
    return caught[0]


def gateway_manpage(module: Any) -> str:
    """quarvel-gateway(1), from the command's own parser and epilog."""
    from quarvel_gateway import cli
    parser = _command_parser()
    out = [f'.TH QUARVEL\\-GATEWAY 1 "{_DATE}" "quarvel {module.__version__}" "User Commands"',
           ".SH NAME", "quarvel\\-gateway \\- " + _roff(parser.description[0].lower() + parser.description[1:].rstrip(".")),
           ".SH SYNOPSIS", ".B quarvel\\-gateway", ".RB [ \\-\\-check ]", ".I CONFIG", ".br",
           ".B quarvel\\-gateway", ".B \\-\\-version",
           ".SH DESCRIPTION",
           _roff("quarvel-gateway reads the plant file CONFIG (quarvel-plant.toml(5)) and runs one "
                 "bridge process per [[bridge]] table: each opens an EtherNet/IP class-1 implicit I/O "
                 "connection to its PLC and publishes every sample on its NATS subject. A bridge whose "
                 "PLC or NATS server is away at start is tried again every 3 s. The whole file is "
                 "checked before anything starts."),
           ".SH OPTIONS"]
    for action in parser._actions:
        if action.option_strings:
            out += [".TP", ".B " + ", ".join(_roff(o) for o in action.option_strings), _roff(action.help or "")]
    for heading, items in _epilog_sections(cli.EPILOG):
        out.append(".SH " + _roff(heading.upper()))
        for term, text in items:
            out += [".TP", ".B " + _roff(term), _roff(text)] if term else [".PP", _roff(text)]
    out += [".SH FILES", ".TP", ".I /etc/quarvel/plant.toml", "The plant of quarvel\\-gateway.service.",
            ".SH SEE ALSO", ".BR quarvel\\-plant.toml (5),", ".BR systemctl (1),", ".BR journalctl (1)"]
    return "\n".join(out) + "\n"


def main(argv: list[str]) -> int:
    from quarvel_gateway import config
    module = config._module()
    if argv[:1] == ["markdown"] and len(argv) == 1:
        print(markdown(module))
        return 0
    if argv[:2] == ["markdown", "--write"] and len(argv) == 3:
        page = Path(argv[2])
        page.write_text(with_keys(page.read_text(), markdown(module)))
        return 0
    if argv[:1] == ["man"] and len(argv) == 2:
        folder = Path(argv[1])
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "quarvel-gateway.1").write_text(gateway_manpage(module))
        (folder / "quarvel-plant.toml.5").write_text(plant_manpage(module))
        return 0
    print("usage: python3 -m quarvel_gateway.reference markdown [--write PAGE] | man DIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
