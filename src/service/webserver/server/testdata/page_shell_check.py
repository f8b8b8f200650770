"""Loads the web server's page shell in headless Chromium and reports what the page shows.

Usage: page_shell_check.py URL CERT_PEM SCREENSHOT_PNG
Prints one JSON object; exits 0 when the page loaded, 1 otherwise.
"""
import base64
import json
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def spki_sha256(cert_path):
    pub = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert_path],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         check=True, capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True).stdout
    return base64.b64encode(digest).decode()


def new_driver(cert):
    """Headless Chromium with a fresh profile that trusts the key of `cert`, console logged."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--window-size=1024,700",
              "--user-data-dir=" + tempfile.mkdtemp(prefix="kavet-chromium-"),
              "--ignore-certificate-errors-spki-list=" + spki_sha256(cert)):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def report(driver, result, shot):
    """Adds the console's errors to result, prints it as JSON and keeps a screenshot; 0."""
    result["severe"] = [e["message"] for e in driver.get_log("browser")
                        if e.get("level") == "SEVERE"]
    driver.save_screenshot(shot)
    print(json.dumps(result))
    return 0


def main():
    url, cert, shot = sys.argv[1:4]
    driver = new_driver(cert)
    try:
        driver.get(url)
        deadline = time.time() + 10
        while time.time() < deadline:
            # The root filled and its image done loading: the root can hold a first render
            # without the image, which a slow server leaves on screen for a while.
            if driver.execute_script("var r = document.getElementById('root');"
                                     "var img = r && r.querySelector('img');"
                                     "return r !== null && r.children.length > 0 &&"
                                     " img !== null && img.complete;"):
                break
            time.sleep(0.1)
        result = driver.execute_script("""
            var sheets = Array.from(document.styleSheets).map(function (s) {
              return new URL(s.href).pathname;
            });
            var body = getComputedStyle(document.body);
            var img = document.querySelector('#root img');
            return {
              title: document.title,
              base: document.querySelector('base').getAttribute('href'),
              sheets: sheets,
              bodyMargin: body.margin,
              fontFamily: body.fontFamily,
              rootFilled: document.getElementById('root').children.length > 0,
              heading: (document.querySelector('#root h1') || {}).textContent || '',
              imageLoaded: img !== null && img.complete && img.naturalWidth > 0,
              icon: document.querySelector('link[rel=icon]').getAttribute('href'),
              scripts: Array.from(document.scripts).map(function (s) { return s.getAttribute('src'); })
            };
        """)
        return report(driver, result, shot)
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
