#!/usr/bin/python3
"""The asset list of the web application over 10,000 servers, in headless Chromium.

Creates the servers through the API (CreateAsset over one kept-alive connection), then measures,
five times each, the time from opening the asset list to its first page drawn (a full page load
of /assets, and the in-app switch from another tab) and to the next page after "Next", beside
the duration of the page's own /api/assets:list call. Prints one line per figure (medians).
Not part of CI: run it through `webapp.sh SCRATCH OUT --bench` (inside scripts/netns-run.sh).
Targets: first page at most 2 s, next page at most 300 ms.
"""
import http.client
import json
import os
import ssl
import statistics
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from webapp_browser import open_browser

URL = os.environ["WEBAPP_URL"]
COUNT = int(os.environ.get("WEBAPP_BENCH_SERVERS", "10000"))
ROWS = "table[aria-label='Asset list'] tbody tr[data-asset-id]"


def say(msg):
    print(f"webapp_bench: {msg}", file=sys.stderr, flush=True)


def create_servers():
    ctx = ssl.create_default_context(cafile=os.environ["WEBAPP_CA"])
    conn = http.client.HTTPSConnection("localhost", 7000, context=ctx)
    conn.request("GET", "/login")
    r = conn.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie").split(";")[0]
    started = time.monotonic()
    for i in range(COUNT):
        body = json.dumps([[None, f"srv-{i:05d}", f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256 or 1}", 2]])
        conn.request("POST", "/api/assets", body, {"Cookie": cookie, "Content-Type": "application/json+protobuf"})
        r = conn.getresponse()
        text = r.read()
        if r.status != 200:
            say(f"FAIL: server {i}: {r.status} {text[:200]!r}")
            sys.exit(1)
    say(f"created {COUNT} servers in {time.monotonic() - started:.1f} s")


WATCH = """
  window.__drawn = null;
  const first = () => { const r = document.querySelector("%s"); return r ? r.getAttribute("data-asset-id") : null; };
  const before = first();
  const obs = new MutationObserver(() => {
    const now = first();
    if (window.__drawn === null && now && now !== before) { window.__drawn = performance.now(); obs.disconnect(); }
  });
  obs.observe(document.body, {subtree: true, childList: true, attributes: true});
  performance.clearResourceTimings();
  window.__t0 = performance.now();
""" % ROWS


def api_ms(b):
    return b.execute_script("""
      const e = performance.getEntriesByType("resource").filter(x => x.name.endsWith("/api/assets:list"));
      return e.length ? e[e.length - 1].duration : null;""")


def wait_drawn(b):
    WebDriverWait(b, 30).until(lambda d: d.execute_script("return window.__drawn") is not None)
    return b.execute_script("return window.__drawn - window.__t0")


def main():
    create_servers()
    b = open_browser()
    # On every page load: the time the first row is drawn, from the page's time origin.
    b.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
      window.__loadDrawn = null;
      new MutationObserver((_, obs) => {
        if (document.querySelector("%s")) { window.__loadDrawn = performance.now(); obs.disconnect(); }
      }).observe(document, {subtree: true, childList: true});""" % ROWS})
    load, switch, nxt, api_first, api_next = [], [], [], [], []
    try:
        for _ in range(5):
            b.get(URL + "/assets")
            WebDriverWait(b, 30).until(lambda d: d.execute_script("return window.__loadDrawn") is not None)
            load.append(b.execute_script("return window.__loadDrawn"))
            api_first.append(api_ms(b) or 0)
            b.execute_script("document.querySelector('a[href=\"/credentials\"]').click()")
            WebDriverWait(b, 30).until(lambda d: not d.find_elements(By.CSS_SELECTOR, ROWS))
            b.execute_script(WATCH + "document.querySelector('a[href=\"/assets\"]').click();")
            switch.append(wait_drawn(b))
            b.execute_script(WATCH + """
              [...document.querySelectorAll("nav[aria-label='Asset pages'] button")].find(x => x.textContent === "Next").click();""")
            nxt.append(wait_drawn(b))
            api_next.append(api_ms(b) or 0)
        total = b.find_element(By.CSS_SELECTOR, "nav[aria-label='Asset pages'] span").text
    finally:
        b.quit()
    med = statistics.median
    print(f"asset list over {total}: page load to first page drawn {med(load):.0f} ms (target 2000)")
    print(f"  in-app open to first page drawn {med(switch):.0f} ms; its /api/assets:list call {med(api_first):.0f} ms")
    print(f"  next page drawn {med(nxt):.0f} ms (target 300); its /api/assets:list call {med(api_next):.0f} ms")


main()
