"""The changelog in the Keep a Changelog form, and the three places that name the version agreeing:
VERSION, debian/changelog (the package's version) and the changelog's latest release."""
from __future__ import annotations

import re
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent.parent
SECTIONS = {"Added", "Changed", "Deprecated", "Removed", "Fixed", "Security"}


def releases() -> list[str]:
    return re.findall(r"^## \[([^\]]+)\]", (TOP / "CHANGELOG.md").read_text(), flags=re.M)


def test_debian_changelog_names_the_version_of_VERSION():
    first = (TOP / "debian/changelog").read_text().split("\n", 1)[0]
    match = re.fullmatch(r"quarvel \(([^)]+)\) \S+; urgency=\w+", first)
    assert match, first
    assert match[1] == (TOP / "VERSION").read_text().strip()


def test_the_changelog_s_latest_release_is_the_version_of_VERSION():
    named = [name for name in releases() if name != "Unreleased"]
    assert named[0] == (TOP / "VERSION").read_text().strip()


def test_the_changelog_has_the_keep_a_changelog_form():
    text = (TOP / "CHANGELOG.md").read_text()
    assert text.startswith("# Changelog\n")
    headings = re.findall(r"^## (.*)$", text, flags=re.M)
    assert headings[0] == "[Unreleased]"
    for heading in headings[1:]:
        assert re.fullmatch(r"\[\d+\.\d+\.\d+\] - \d{4}-\d{2}-\d{2}", heading), heading
    sections = set(re.findall(r"^### (.*)$", text, flags=re.M))
    assert sections <= SECTIONS, sections - SECTIONS
