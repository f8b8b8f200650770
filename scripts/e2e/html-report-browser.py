#!/usr/bin/python3
"""The full HTML report in Debian's headless Chromium.

Writes three reports with the driver (a normal example, one with hostile names and evidence,
one without components), opens each route of each from the file, and fails on a console error,
an uncaught exception or a blocked load (Content-Security-Policy), on a missing heading, when a
hostile text became an element, or when the table, the filter, the bar-label link or the
journey dialog misbehave. A screenshot PNG of every route (and of a dialog) is saved in OUT_DIR.

Usage: html-report-browser.py OUT_DIR
  KAVET_DEV names the driver (default: build/kavet-dev of this checkout); CHROMIUM the browser.
Exit status: 0 all checks passed; 1 one failed; 77 no chromium and CI is not set (under CI=true
that case is a failure, 1).

The browser is driven through its DevTools protocol over a pipe (cdp_browser.py), so no port is
opened.
"""
import json
import os
import subprocess

from cdp_browser import body_text, browser, check_clean, driver, fail, init, need, say, setup

init("html-report-browser")
HOSTILE = "</script><img src=x onerror=\"document.title='pwned'\">\u2028\"q' &amp;"


def write_reports(kavet_dev, out):
    example = os.path.join(out, "e.jsonl")
    with open(example, "w") as f:
        r = subprocess.run([kavet_dev, "example", "--vms", "30", "--seed", "9"], stdout=f)
    if r.returncode != 0:
        fail("kavet-dev example")
    with open(example, "rb") as f:
        lines = [json.loads(l) for l in f if l.strip()]
    assessments = [l for l in lines if l.get("type") == "assessment"]

    # Hostile: a VM's name and the evidence of one of its rules; one invalid UTF-8 byte.
    hostile = []
    for l in lines:
        l = json.loads(json.dumps(l))
        if l.get("type") == "assessment" and l.get("assetID") == "vm-1":
            l["metadata"]["name"] = HOSTILE + "INVALIDBYTE"
            for rules in list(l.get("results", {}).values())[:1]:
                for res in list(rules.values())[:1]:
                    res.update(isMatched=True, error="", evidence=[HOSTILE, "line two"])
        hostile.append(json.dumps(l).encode().replace(b"INVALIDBYTE", b"\xff"))
    with open(os.path.join(out, "h.jsonl"), "wb") as f:
        f.write(b"\n".join(hostile) + b"\n")
    with open(os.path.join(out, "v.jsonl"), "w") as f:
        for l in lines:
            if l.get("type") != "assessment" or l.get("assetType") == "VM":
                f.write(json.dumps(l) + "\n")

    reports = {}
    for name, src in (("normal", "e.jsonl"), ("hostile", "h.jsonl"), ("vms-only", "v.jsonl")):
        page = os.path.join(out, f"{name}.html")
        driver(kavet_dev, "report", "--format", "html", "--from", os.path.join(out, src),
               "--out", page, "--created-by", "Alex <admin>" if name == "normal" else "")
        with open(page, "rb") as f:
            body = f.read()
        if b"</script><img" in body or b"{PLACEHOLDER}" in body:
            fail(f"{name}: the data object is not escaped into the page")
        reports[name] = page
    vm_ids = sorted(l["assetID"] for l in assessments if l.get("assetType") == "VM")
    return reports, vm_ids


def main():
    out, kavet_dev, exe = setup("html-report-browser.py")
    reports, vm_ids = write_reports(kavet_dev, out)

    with browser(exe, out) as b:
        for name, page in reports.items():
            url = "file://" + page
            common = ["Velmora Cloud Platform - Offline Assessment Report", "Report date",
                      "Trevanta discovery client version", "Analysis scope:", "Dashboard",
                      "Assessment"]

            b.go(url + "#dashboard")
            what = f"{name} #dashboard"
            check_clean(b, what)
            need(b, what, common + ["Executive summary", "OS breakdown", "Primary journeys per OS",
                                    "Journeys fit breakdown", "Show more"])
            if ("Prepared by" in body_text(b)) != (name == "normal"):
                fail(f"{what}: 'Prepared by' shown only with a preparer")
            b.screenshot(os.path.join(out, f"{name}-dashboard.png"))
            b.eval("[...document.querySelectorAll('button')].find(x => x.textContent === 'Show more').click()")
            b.settle(0.1)
            need(b, what + " (Show more)", ["Show less", "Containerize | WebSphere App Container"])
            # The first bar label of the fit breakdown opens the table filtered by it.
            label = b.eval("(() => { const l = document.querySelector('.kit-bar-label.kit-link');"
                           " l.click(); return l.textContent; })()")
            b.settle()
            if not b.eval("location.hash").startswith("#assessment?filter="):
                fail(f"{what}: the bar label opened {b.eval('location.hash')!r}")
            if b.eval("document.querySelector('.kit-filter').value") != label:
                fail(f"{what}: the filter is not pre-filled with {label!r}")

            b.go(url + "#assessment")
            what = f"{name} #assessment"
            check_clean(b, what)
            need(b, what, common + ["Discovered VMs", "vCPU", "Memory (MiB)", "Storage (GiB)",
                                    "virtual machines", "Fit for Shift", "Display options"])
            rows = b.eval("document.querySelectorAll('.kit-table tbody tr').length")
            if rows != min(10, len(vm_ids)):
                fail(f"{what}: {rows} rows on the first page")
            if name == "hostile":
                b.eval("document.querySelector('.kit-filter').value = 'pwned'; "
                       "document.querySelector('.kit-filter').dispatchEvent(new Event('input'))")
                b.settle(0.1)
                hit = b.eval("document.querySelector('.kit-table tbody').innerText")
                if HOSTILE.split("\u2028")[0] not in hit:
                    fail(f"{what}: the hostile name is not shown as text: {hit[:200]!r}")
            b.eval("document.querySelector('.kit-filter').value = 'zz-no-such-vm'; "
                   "document.querySelector('.kit-filter').dispatchEvent(new Event('input'))")
            b.settle(0.1)
            need(b, what + " (filtered)", ["No data"])
            b.eval("document.querySelector('.kit-filter').value = ''; "
                   "document.querySelector('.kit-filter').dispatchEvent(new Event('input'))")
            b.settle(0.1)
            count = b.eval("document.querySelector('.kit-count').textContent")
            if count != f"Showing {min(10, len(vm_ids))} of {len(vm_ids)} rows":
                fail(f"{what}: the table says {count!r}")
            # On paper: every row, no button (the column titles stay, as titles).
            b.call("Emulation.setEmulatedMedia", {"media": "print"})
            b.settle(0.2)
            printed = b.eval("document.querySelectorAll('.kit-table tbody tr').length")
            buttons = b.eval("[...document.querySelectorAll('button:not(.kit-sort)')]"
                             ".filter(x => getComputedStyle(x).display !== 'none' && x.offsetParent)"
                             ".map(x => x.textContent)")
            b.call("Emulation.setEmulatedMedia", {"media": ""})
            b.settle(0.2)
            if printed != len(vm_ids) or buttons:
                fail(f"{what}: printed {printed} of {len(vm_ids)} rows with {buttons} buttons")
            b.eval("document.querySelector('select[aria-label=\"Rows per page\"]').value = '50'; "
                   "document.querySelector('select[aria-label=\"Rows per page\"]').dispatchEvent(new Event('change'))")
            b.settle(0.1)
            if b.eval("document.querySelectorAll('.kit-table tbody tr').length") != len(vm_ids):
                fail(f"{what}: 50 rows per page do not show every VM")
            b.screenshot(os.path.join(out, f"{name}-assessment.png"))

            vm = "vm-1" if name == "hostile" else vm_ids[0]
            b.go(url + "#assets/" + vm)
            what = f"{name} #assets/{vm}"
            check_clean(b, what)
            need(b, what, common + ["VM detailed assessment", "Cores count", "Collection types",
                                    "Asset", "Journeys", "Legend:", "No information"])
            b.screenshot(os.path.join(out, f"{name}-vm.png"))
            # Every journey chip opens its dialog; the first one is kept as a screenshot.
            chips = b.eval("document.querySelectorAll('.kit-tree button.kit-chip').length")
            if not chips:
                fail(f"{what}: no journey chips")
            for i in range(chips):
                b.eval(f"document.querySelectorAll('.kit-tree button.kit-chip')[{i}].click()")
                b.settle(0.05)
                text = b.eval("document.querySelector('.kit-dialog').innerText")
                if "assessment" not in text or "Fit Score" not in text:
                    fail(f"{what}: dialog {i}: {text[:200]!r}")
                if "Rule ID" not in text and "All good no finding detected" not in text:
                    fail(f"{what}: dialog {i} has neither rules nor the all-good line")
                if i == 0 or (name == "hostile" and b.eval("document.querySelector('.kit-dialog').textContent.includes('line two')")):
                    b.eval("[...document.querySelectorAll('.kit-dialog .kit-icon-button[aria-label=\"Show evidence\"]')]"
                           ".forEach(x => x.click())")
                    b.settle(0.05)
                    b.screenshot(os.path.join(out, f"{name}-dialog-{i}.png"))
                b.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
                b.settle(0.05)
                if b.eval("!!document.querySelector('.kit-dialog')"):
                    fail(f"{what}: Escape did not close the dialog")
            check_clean(b, what + " (dialogs)")
            if name == "hostile":
                links = b.eval("[...document.querySelectorAll('a[href^=\"http\"]')].map(a => a.href)")
                if any(not l.startswith("https://docs.velmora.example/") for l in links):
                    fail(f"{what}: outside links {links}")
            say(f"ok: {name}")


if __name__ == "__main__":
    main()
