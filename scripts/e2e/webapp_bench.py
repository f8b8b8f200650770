#!/usr/bin/python3
"""The asset list of the web application over 10,000 servers, in headless Chromium.

Creates the servers through the API (CreateAsset over one kept-alive connection), then measures,
five times each, the time from opening the asset list to its first page drawn (a full page load
of /assets, and the in-app switch from another tab) and to the next page after "Next", beside
the duration of the page's own /api/assets:list call. Prints one line per figure (medians).

Then the cost of the page's own refresh: the servers have credentials and an opt-out schedule
that pauses collection at every hour, so each waits for its first collection and the visible
asset list refreshes itself (with the counts at the top). The service's CPU time (utime + stime
of /proc/PID/stat) is read over WEBAPP_BENCH_CPU_SECONDS (default 60) with no page open, then over
as long with the dashboard open and refreshing; the difference is the refresh's cost.
Not part of CI: run it through `webapp.sh SCRATCH OUT --bench` (inside scripts/netns-run.sh --guest).
Targets: first page at most 2 s, next page at most 300 ms, the refresh under 1 % of one CPU.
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
CPU_SECONDS = float(os.environ.get("WEBAPP_BENCH_CPU_SECONDS", "60"))
PID_FILE = os.path.join(os.path.dirname(os.environ["WEBAPP_RESTART"]), "service.pid")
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
    def post(path, msg):
        conn.request("POST", path, json.dumps(msg), {"Cookie": cookie, "Content-Type": "application/json+protobuf"})
        r = conn.getresponse()
        text = r.read()
        if r.status != 200:
            say(f"FAIL: {path}: {r.status} {text[:200]!r}")
            sys.exit(1)
        return json.loads(text)

    creds = post("/api/credentials", [[None, "bench", ["bench", "not-used"], None, 2]])[0]
    always = post("/api/optOutSchedule", [[None, "always", [[d, [[0, 24]]] for d in range(7)]]])[0]
    started = time.monotonic()
    for i in range(COUNT):
        post("/api/assets", [[None, f"srv-{i:05d}", f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256 or 1}", 2,
                              [creds], [always]]])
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


def cpu_seconds():
    with open(PID_FILE) as f:
        pid = f.read().strip()
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(b, url):
    """The service's CPU share (percent of one CPU) over CPU_SECONDS with the page at url open."""
    b.get(url)
    time.sleep(3)
    c0, t0 = cpu_seconds(), time.monotonic()
    time.sleep(CPU_SECONDS)
    return 100 * (cpu_seconds() - c0) / (time.monotonic() - t0)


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
        idle = cpu_share(b, "about:blank")
        b.get(URL + "/assets")
        WebDriverWait(b, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-updating]"))
        b.execute_script("performance.clearResourceTimings(); performance.setResourceTimingBufferSize(10000);")
        c0, t0 = cpu_seconds(), time.monotonic()
        time.sleep(CPU_SECONDS)
        busy = 100 * (cpu_seconds() - c0) / (time.monotonic() - t0)
        calls = b.execute_script("""return performance.getEntriesByType("resource").filter(e => e.name.includes("/api/")).length""")
        with open("/proc/loadavg") as f:
            loadavg = f.read().split()[:3]
    finally:
        b.quit()
    med = statistics.median
    print(f"asset list over {total}: page load to first page drawn {med(load):.0f} ms (target 2000)")
    print(f"  in-app open to first page drawn {med(switch):.0f} ms; its /api/assets:list call {med(api_first):.0f} ms")
    print(f"  next page drawn {med(nxt):.0f} ms (target 300); its /api/assets:list call {med(api_next):.0f} ms")
    print(f"refresh over {CPU_SECONDS:.0f} s: service CPU {idle:.2f} % with no page open, {busy:.2f} % with the asset list "
          f"refreshing itself ({calls} API calls); cost {busy - idle:.2f} % of one CPU (target 1); load average {' '.join(loadavg)}")


main()
