"""The status page at / in a real headless Chromium at a phone's size: it loads with no console
error, shows every bridge, the latest values of the one with a layout as they change, follows a
PLC switched off and on, draws the rate's sparkline, fits the screen's width and shows no secret.
The screenshot is kept in the test's folder."""
from __future__ import annotations

import json
import re
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from plant_parts import T2O_SIZE, bridge_entry
from testkit.browser import console_errors, headless_chromium
from testkit.gateway import GatewayProcess, plant_toml
from testkit.layouts import layout_toml, sine_layout

PASSWORD = "pl4nt-s3cret"  # nats-server without authorization takes any
# Hang guards: the page redraws every 2 s, a bridge judges a loss within about a second, the
# first rate step is taken after 10 s.
DEADLINE_S = 90


def _card(browser, name: str):
    return browser.find_element(By.CSS_SELECTOR, f'article[data-bridge="{name}"]')


def _is_up(browser, name: str) -> bool:
    return "up" in _card(browser, name).get_attribute("class").split()


def _values(browser, name: str) -> list[tuple[str, str]]:
    """The card's values table as (name, value with unit) rows."""
    rows = _card(browser, name).find_elements(By.CSS_SELECTOR, "table.values tbody tr")
    return [(row.find_element(By.TAG_NAME, "th").text, row.find_element(By.TAG_NAME, "td").text) for row in rows]


def test_the_page_shows_every_bridge_and_follows_a_plc_switched_off_and_on(nats, plcs, metrics_port, tmp_path):
    (first,), (second,) = plcs(1, pattern="sine"), plcs(1)
    url = nats.url.replace("nats://", f"nats://operator:{PASSWORD}@")
    # the press's block as the sine channels, in mV but the last
    layout = [dict(field, unit="mV") if k != 3 else field for k, field in enumerate(sine_layout(T2O_SIZE))]
    plant = plant_toml(url, [bridge_entry("press-1", first.address, layout="press"),
                             bridge_entry("oven-2", second.address)],
                       metrics_port=metrics_port) + layout_toml("press", layout)
    with GatewayProcess(plant) as gateway, headless_chromium(width=412, height=915) as browser:
        gateway.wait_health(200, timeout=DEADLINE_S)
        page = f"http://127.0.0.1:{gateway.metrics_port}/"
        browser.get(page)
        wait = WebDriverWait(browser, DEADLINE_S, poll_frequency=0.2)
        wait.until(lambda b: len(b.find_elements(By.CSS_SELECTOR, "article[data-bridge]")) == 2)
        names = [card.get_attribute("data-bridge") for card in browser.find_elements(By.CSS_SELECTOR, "article")]
        assert names == ["oven-2", "press-1"]  # in /status's order, by name
        wait.until(lambda b: _is_up(b, "press-1") and _is_up(b, "oven-2"))
        assert browser.find_element(By.ID, "summary").text == "2 of 2 bridges up"

        # the press's latest values, a row per field with its unit, and they change as the sine moves
        wait.until(lambda b: len(_values(b, "press-1")) == 4)
        shown = _values(browser, "press-1")
        assert [name for name, _ in shown] == ["sine_0", "sine_1", "sine_2", "sine_3"]
        assert all(re.fullmatch(r"-?\d+ mV", value) for _, value in shown[:3]), shown
        assert re.fullmatch(r"-?\d+", shown[3][1]), shown
        assert re.fullmatch(r"values of sample \d+, .+", _card(browser, "press-1").find_element(
            By.CSS_SELECTOR, "table.values caption").text)
        wait.until(lambda b: _values(b, "press-1") != shown)
        assert not _card(browser, "oven-2").find_element(By.CSS_SELECTOR, "table.values").is_displayed()

        # switched off: connections forgotten, the port closed
        first.tcp_mode("refuse")
        first.drop_all()
        wait.until(lambda b: not _is_up(b, "press-1"))
        card = _card(browser, "press-1")
        assert card.find_element(By.CSS_SELECTOR, ".field-plc").text == "reconnecting"
        assert browser.find_element(By.ID, "summary").text == "1 of 2 bridges up"
        assert _is_up(browser, "oven-2")

        # and on again
        first.tcp_mode("normal")
        wait.until(lambda b: _is_up(b, "press-1"))
        assert int(_card(browser, "press-1").find_element(By.CSS_SELECTOR, ".field-reconnects").text) >= 1
        wait.until(lambda b: _card(b, "press-1").find_element(By.TAG_NAME, "polyline").get_attribute("points"))

        # a phone's width: nothing to scroll sideways
        assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        screenshot = tmp_path / "status-page.png"
        browser.save_screenshot(str(screenshot))
        print(f"status page screenshot: {screenshot}")
        errors = console_errors(browser)
        source = browser.page_source
        with urllib.request.urlopen(page + "status", timeout=10) as reply:
            status = reply.read().decode()
    assert errors == []
    assert PASSWORD not in source and PASSWORD not in status
    assert [b["name"] for b in json.loads(status)["bridges"]] == ["oven-2", "press-1"]
