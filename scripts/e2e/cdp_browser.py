"""Headless Chromium for the page tests, driven through its DevTools protocol over a pipe
(--remote-debugging-pipe), so no port is opened. Each test script calls init(name) first; say,
fail and cannot_run then prefix their lines with that name.
"""
import base64
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

NAME = "browser"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def init(name):
    global NAME
    NAME = name


def say(msg):
    print(f"{NAME}: {msg}", file=sys.stderr, flush=True)


def fail(msg):
    say(f"FAIL: {msg}")
    sys.exit(1)


def cannot_run(msg):
    if os.environ.get("CI") == "true":
        say(f"FAIL (CI=true): cannot run here: {msg}")
        sys.exit(1)
    say(f"SKIPPED: cannot run here: {msg}")
    sys.exit(77)


class Browser:
    """One headless Chromium with a fresh profile, spoken to over fds 3 and 4."""

    def __init__(self, exe, profile):
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        args = [exe, "--headless=new", "--disable-gpu", "--remote-debugging-pipe",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}",
                "--window-size=1400,1800", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def child_fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen(args, preexec_fn=child_fds, pass_fds=(3, 4),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.out = os.fdopen(to_w, "wb", buffering=0)
        self.inp = os.fdopen(from_r, "rb", buffering=0)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read(self):
        while b"\0" not in self.buf:
            chunk = self.inp.read(65536)
            if not chunk:
                fail("the browser closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        self.out.write(json.dumps(msg).encode() + b"\0")
        while True:
            m = self._read()
            if m.get("id") == self.next_id:
                if "error" in m:
                    fail(f"{method}: {m['error']}")
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(f"{domain}.enable")

    def eval(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            fail(f"evaluating {expr!r}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def settle(self, seconds=0.3):
        # Lets the page run its handlers; events that arrive meanwhile are kept.
        time.sleep(seconds)
        self.eval("1")

    def go(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url})
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.eval("document.readyState") == "complete":
                break
            time.sleep(0.05)
        self.settle()

    def problems(self):
        out = []
        for e in self.events:
            m, p = e["method"], e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append("exception: " + json.dumps(p.get("exceptionDetails", {}))[:400])
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
                out.append("console: " + json.dumps(p.get("args", []))[:400])
            elif m == "Log.entryAdded" and p.get("entry", {}).get("level") in ("error", "warning"):
                out.append("log: " + p["entry"].get("text", "")[:400])
        return out

    def screenshot(self, path, full_page=False):
        params = {"format": "png"}
        if full_page:
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            params.update(captureBeyondViewport=True, clip={
                "x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        if os.path.getsize(path) == 0:
            fail(f"empty screenshot {path}")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except SystemExit:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@contextlib.contextmanager
def browser(exe, out):
    """An opened page of a fresh headless Chromium; closed (profile removed) at the end."""
    profile = tempfile.mkdtemp(prefix="kavet-chromium-")
    b = Browser(exe, profile)
    try:
        b.open_page()
        yield b
    finally:
        b.close()
        shutil.rmtree(profile, ignore_errors=True)
    say(f"screenshots in {out}")


def setup(script):
    """Checks the arguments and peers of a page test; returns (OUT_DIR, driver, chromium).

    OUT_DIR is the test's own: made here, or left by an earlier run (its marker), and emptied.
    """
    if len(sys.argv) != 2:
        fail(f"usage: {script} OUT_DIR")
    out = os.path.abspath(sys.argv[1])
    kavet_dev = os.environ.get("KAVET_DEV", os.path.join(REPO, "build", "kavet-dev"))
    exe = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not exe:
        cannot_run("no chromium on PATH")
    if not os.access(kavet_dev, os.X_OK):
        fail(f"no driver at {kavet_dev} (build kavet-dev or set KAVET_DEV)")
    marker = os.path.join(out, f".{NAME}-out")
    if os.path.isdir(out) and os.listdir(out):
        if not os.path.exists(marker):
            fail(f"{out} is not empty and not left by an earlier run")
        shutil.rmtree(out)
    os.makedirs(out, exist_ok=True)
    open(marker, "w").close()
    return out, kavet_dev, exe


def driver(kavet_dev, *args):
    r = subprocess.run([kavet_dev, *args], capture_output=True, text=True)
    lines = r.stdout.strip().splitlines()
    if r.returncode != 0 or not lines or not json.loads(lines[-1]).get("ok"):
        fail(f"kavet-dev {' '.join(args)}: exit {r.returncode}: {r.stdout[-400:]} {r.stderr[-400:]}")


def body_text(b):
    return b.eval("document.body.innerText")


def check_clean(b, what):
    p = b.problems()
    if p:
        fail(f"{what}: " + "; ".join(p))
    if b.eval("document.querySelectorAll('img, iframe, object, embed').length") != 0:
        fail(f"{what}: a text became an element")
    if b.eval("document.title") != "Offline Assessment Report":
        fail(f"{what}: title {b.eval('document.title')!r}")


def need(b, what, texts):
    text = body_text(b)
    for t in texts:
        if t not in text:
            fail(f"{what}: no {t!r} on the page")
