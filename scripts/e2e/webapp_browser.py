"""Debian's headless Chromium through its chromedriver (python3-selenium) for the web
application's scripts: a fresh profile, the service's certificate trusted by its key's SPKI
hash only, the console log kept. Reads WEBAPP_SPKI and WEBAPP_PROFILE (set by webapp.sh).
"""
import os

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def open_browser(width=1400, height=1000):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--no-default-browser-check", "--disable-sync", f"--window-size={width},{height}",
              f"--user-data-dir={os.environ['WEBAPP_PROFILE']}",
              f"--ignore-certificate-errors-spki-list={os.environ['WEBAPP_SPKI']}"]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
