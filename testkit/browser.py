"""A real headless browser for the tests of pages the gateway serves: Debian's chromium driven by
chromedriver through python3-selenium, started with the flags this closed network needs, its
console kept for the test to read.

    with headless_chromium(width=412, height=915) as browser:
        browser.get(url)
        errors = console_errors(browser)
"""
from __future__ import annotations

import contextlib
import os
import shutil
import tempfile

# Without these Chromium keeps trying the network (updates, sync, field trials) and its
# connections are refused, many at a time, by a closed network.
QUIET_FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync")


def chromium_path() -> str | None:
    """Chromium from $CHROMIUM, else from PATH."""
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


@contextlib.contextmanager
def headless_chromium(*, width: int = 1280, height: int = 900):
    """A selenium WebDriver of a new headless Chromium with an empty profile of its own."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary, driver = chromium_path(), shutil.which("chromedriver")
    if binary is None or driver is None:
        raise FileNotFoundError("chromium and chromedriver are needed (Debian's chromium, chromium-driver)")
    with tempfile.TemporaryDirectory(prefix="quarvel-chromium-") as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for flag in (*QUIET_FLAGS, f"--user-data-dir={profile}", f"--window-size={width},{height}"):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses root otherwise; users are not root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # The browser is no part of what a sanitizer checks: a preloaded runtime (the Python tests
        # run with libasan preloaded) makes chromedriver abort at its start.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
        browser = webdriver.Chrome(options=options, service=Service(driver, env=env))
        try:
            yield browser
        finally:
            browser.quit()


def console_errors(browser) -> list[str]:
    """The page's console errors (and failed loads) since the last call."""
    return [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
