"""The example alerting rules and scrape config, as Prometheus's own promtool reads them: valid,
the rules' job the scrape config's, and the cases of alert_rule_test.yml fire as stated."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
RULES = EXAMPLES / "quarvel-alerts.yml"
SCRAPE = EXAMPLES / "prometheus.yml"
CASES = Path(__file__).resolve().parent / "alert_rules_test.yml"


def _promtool(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run(["promtool", *arguments], capture_output=True, text=True, timeout=120)


def test_rules_and_scrape_config_are_valid_for_promtool():
    for arguments in (("check", "rules", str(RULES)), ("check", "config", str(SCRAPE))):
        checked = _promtool(*arguments)
        assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS: 1 rule files found" in _promtool("check", "config", str(SCRAPE)).stdout


def test_rules_name_the_job_the_scrape_config_scrapes():
    (job,) = re.findall(r"^\s*- job_name: (\S+)$", SCRAPE.read_text(), re.M)
    assert job == "quarvel-gateway"
    assert set(re.findall(r'job="([^"]+)"', RULES.read_text())) == {job}


def test_store_alerts_fire_as_the_cases_state():
    tested = _promtool("test", "rules", str(CASES))
    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert tested.stdout.strip().endswith("SUCCESS"), tested.stdout
