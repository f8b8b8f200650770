#!/usr/bin/python3
"""The summary HTML report in Debian's headless Chromium.

Writes one summary report per analysis scope ("all", "vclp", "wyn", "containers") with the
driver from small hand-made assessment files, opens each from the file, and fails on a console
error, an uncaught exception or a blocked load (Content-Security-Policy), when a section is
shown or left out against its scope, when a hostile text became an element, or when the
blocker tables, the "Show all" dialog, the cost blocks, the N/A bars or "Show more" misbehave.
A full-page screenshot PNG per scope (and one of the dialog) is saved in OUT_DIR.

Usage: summary-report-browser.py OUT_DIR
  KAVET_DEV names the driver (default: build/kavet-dev of this checkout); CHROMIUM the browser.
Exit status: 0 all checks passed; 1 one failed; 77 no chromium and CI is not set (under CI=true
that case is a failure, 1).
"""
import json
import os

from cdp_browser import body_text, browser, check_clean, driver, fail, init, need, say, setup

init("summary-report-browser")
HOSTILE = "</script><img src=x onerror=\"document.title='pwned'\">"
GIB = 1 << 30

SUMMARY = "Executive summary"
LIFT = "Lift and shift analysis"
ONPREM = "On-Prem VM modernization"
CONTAINERS = "Refactor to containers analysis"
STRATEGY = "Prescriptive guidance - modernization strategy analysis"


def vm(asset_id, family, cpus, mib, gib, scores, results=None):
    return {"type": "assessment", "assetID": asset_id, "assetType": "VM",
            "metadata": {"name": asset_id, "os": {"family": family},
                         "resources": {"CPUCount": cpus, "RAMSizeMiB": mib,
                                       "TotalStorageBytes": gib * GIB}},
            "scores": [{"journey": j, "fit": f, "effort": 0} for j, f in scores.items()],
            "results": {j: {r: {"isMatched": True} for r in ids}
                        for j, ids in (results or {}).items()}}


def component(asset_id, asset_type, parent, scores=None):
    return {"type": "assessment", "assetID": asset_id, "assetType": asset_type,
            "metadata": {"ParentAssetIDField": parent},
            "scores": [{"journey": j, "fit": f, "effort": 0} for j, f in (scores or {}).items()],
            "results": {}}


# Per scope: the assessments, the author, the cards in page order.
SCOPES = {
    "all": ([
        vm("vm-1", "Linux", 2, 8192, 50, {"C1": 0, "C2": 0, "D1": 0, "A1": 0, "A3": 0},
           {"C1": ["C1N-HRD-1", "C1N-STO-1", "C1N-STO-2", HOSTILE], "C2": ["C2N-STO-2"]}),
        vm("vm-2", "Windows", 4, 16384, 100, {"C1": 2, "C2": 5, "D1": 5},
           {"C1": ["C1N-HRD-1", "C1N-STO-1", "C1N-STO-2", "C1N-STO-3"],
            "C2": ["C2N-STO-2", "C2N-HRD-1"]}),
        vm("vm-3", "Linux", 8, 8192, 200, {"C1": 5, "C2": 5, "D1": 0},
           {"C1": ["C1N-HRD-1", "C1N-STO-1"]}),
        vm("vm-4", "Other", 2, 16384, 20, {"C1": 5, "C2": 5, "D1": 5}, {"C1": ["C1N-HRD-1"]}),
        component("srv-2", "TomcatServer", "vm-2"),
        component("app-2", "TomcatApp", "srv-2", {"A5": 0}),
        component("iis-4", "IISApp", "vm-4", {"A6": 0}),
    ], "Alex " + HOSTILE, [SUMMARY, LIFT, CONTAINERS, ONPREM, STRATEGY]),
    "vclp": ([
        vm("vm-1", "Linux", 2, 8192, 50, {"C2": 0}),
        vm("vm-2", "Linux", 4, 16384, 100, {"C2": 5}, {"C2": ["C2N-STO-2"]}),
    ], "", [SUMMARY, LIFT, STRATEGY]),
    "wyn": ([
        vm("vm-1", "Linux", 2, 8192, 50, {"D1": 0, "A1": 0, "A2": 0}),
        vm("vm-2", "Windows", 4, 16384, 100, {"D1": 5}, {"D1": ["D1N-HRD-1", "D1N-NET-1"]}),
        component("app-2", "TomcatApp", "vm-2", {"A5": 0}),
    ], "", [SUMMARY, ONPREM, CONTAINERS]),
    "containers": ([
        vm("vm-1", "Linux", 2, 8192, 50, {"A1": 0}),
        vm("vm-2", "Windows", 4, 16384, 100, {}),
        component("iis-2", "IISApp", "vm-2", {"A6": 0}),
    ], "", [SUMMARY, CONTAINERS]),
}


def write_reports(kavet_dev, out):
    reports = {}
    for scope, (lines, author, _) in SCOPES.items():
        src = os.path.join(out, f"{scope}.jsonl")
        with open(src, "w") as f:
            f.write("".join(json.dumps(l) + "\n" for l in lines))
        page = os.path.join(out, f"{scope}.html")
        driver(kavet_dev, "report", "--format", "html", "--summary", "--from", src, "--out", page,
               "--created-by", author, "--created-at", "2024-03-07T14:05:09.123456789+01:00")
        with open(page, "rb") as f:
            body = f.read()
        if b"</script><img" in body or b"{PLACEHOLDER}" in body:
            fail(f"{scope}: the data object is not escaped into the page")
        reports[scope] = page
    return reports


def js(b, expr):
    return b.eval(f"(() => {{ {expr} }})()")


def journey(b, key):
    """The heading text, the table's rows and whether "Show all" is there, of one journey."""
    return js(b, f"""
        const j = document.querySelector('.journey[data-journey="{key}"]');
        if (!j) return null;
        return {{ heading: j.querySelector('.blockers h4').innerText,
                  rows: [...j.querySelectorAll('.blockers tbody tr')].map(r => r.innerText),
                  showAll: !!j.querySelector('.show-all') }};""")


def check_blockers(b, out, scope):
    if scope != "all":
        return
    hvx = journey(b, "hvx")
    if hvx is None or hvx["heading"] != "Top 33 technical blockers out of 52" or len(hvx["rows"]) != 3 \
            or not hvx["showAll"]:
        fail(f"{scope}: hvx blockers {hvx}")
    if not hvx["rows"][0].startswith("C1N-HRD-1") or not hvx["rows"][0].rstrip().endswith("4"):
        fail(f"{scope}: the first hvx blocker is {hvx['rows'][0]!r}")
    selk = journey(b, "selk")
    if selk is None or selk["heading"] != "Top 23 technical blockers out of 22" or len(selk["rows"]) != 2 \
            or selk["showAll"]:
        fail(f"{scope}: selk blockers {selk}")
    wyn = journey(b, "wyn")
    if wyn is None or wyn["heading"] != "Top technical blockers" or wyn["rows"] != ["No blockers found"]:
        fail(f"{scope}: wyn blockers {wyn}")
    # Sorting on the "VM count" header: the three rows, fewest first.
    ids = js(b, """
        const t = document.querySelector('.journey[data-journey="hvx"] .blockers');
        t.querySelector('th:nth-child(4) button').click();
        return [...t.querySelectorAll('tbody tr td:first-child')].map(x => x.textContent);""")
    if ids != ["C1N-STO-2", "C1N-STO-1", "C1N-HRD-1"]:
        fail(f"{scope}: the sorted hvx rows are {ids}")
    # "Show all": every blocker in the dialog, the hostile rule ID as text, an empty severity.
    js(b, "document.querySelector('.journey[data-journey=\"hvx\"] .show-all').click(); return 1;")
    b.settle(0.1)
    d = js(b, """
        const d = document.querySelector('.kit-dialog');
        if (!d) return null;
        return { title: d.querySelector('.kit-dialog-head h2').textContent,
                 heading: d.querySelector('.kit-dialog-body h3').textContent,
                 rows: [...d.querySelectorAll('tbody tr')].map(r => [...r.cells].map(c => c.textContent)),
                 tips: [...d.querySelectorAll('tbody td span[title]')].length,
                 close: !![...d.querySelectorAll('button')].find(x => x.textContent === 'Close') };""")
    if d is None or d["title"] != "Migrate VMs to Halvex" or d["heading"] != "All 5 technical blockers" \
            or len(d["rows"]) != 5 or d["tips"] != 5 or not d["close"]:
        fail(f"{scope}: the dialog {d}")
    hostile = [r for r in d["rows"] if r[0] == HOSTILE]
    if len(hostile) != 1 or hostile[0][1] != "" or hostile[0][2] != "":
        fail(f"{scope}: the hostile blocker row {hostile}")
    if b.eval("document.querySelectorAll('img').length") != 0:
        fail(f"{scope}: the hostile rule ID became an element")
    b.screenshot(os.path.join(out, f"summary-{scope}-blockers.png"))
    js(b, "[...document.querySelectorAll('.kit-dialog button')].find(x => x.textContent === 'Close').click(); return 1;")
    b.settle(0.05)
    if b.eval("!!document.querySelector('.kit-dialog')"):
        fail(f"{scope}: Close did not close the dialog")


def check_scope(b, out, scope, page):
    _, author, cards = SCOPES[scope]
    b.go("file://" + page)
    what = f"summary {scope}"
    check_clean(b, what)
    need(b, what, ["Velmora Cloud Platform - Offline Assessment Report", "Report date",
                   "Trevanta discovery client version", "Discovered VMs", "VM shape analysis",
                   "High CPU VMs", "High memory VMs", "Standard VMs", "vCPU", "Memory (GB)",
                   "Storage (GB)", "Show more", "Analysis scope: " + {
                       "all": "All", "vclp": "Velmora Cloud", "wyn": "Wyndra",
                       "containers": "Containers"}[scope]])
    if b.eval("document.scripts.length") != 0:
        fail(f"{what}: the drawn page still holds its script")
    got = b.eval("[...document.querySelectorAll('section.card > h2')].map(x => x.textContent)")
    if got != cards:
        fail(f"{what}: cards {got}, want {cards}")
    text = body_text(b)
    if ("Generated by" in text) != bool(author):
        fail(f"{what}: 'Generated by' is shown only with an author")
    if author and author not in text:
        fail(f"{what}: the author is not shown as text")
    guidance = "Lowest modernization effort" in text and "Highest modernization benefits" in text
    if guidance != (scope != "containers"):
        fail(f"{what}: the guidance donuts are shown only outside the containers scope")
    if scope in ("all", "vclp"):
        need(b, what, ["Low efforts", "High modernization", "Estimated cost for all Fit VMs on VCLP",
                       "USD / month", "Average VM cost: ", "No VCLP cost"])
    if scope == "vclp":
        # 2 vCPU, 8 GiB and 50 GiB to Selkar: base 66, times 1.4 in single precision.
        need(b, what, ["92\u00a0USD / month", "Average VM cost: 92 USD", "Not fit for migration"])
        blocks = js(b, """return [...document.querySelectorAll('.target')].map(t =>
            [t.dataset.target, t.querySelector('.cost-total').textContent, !!t.querySelector('.cost-average')]);""")
        if ["none", "No VCLP cost", False] not in blocks or ["selk", "92\u00a0USD / month", True] not in blocks:
            fail(f"{what}: target blocks {blocks}")
    na = b.eval("[...document.querySelectorAll('.candidate .kit-bar-total')].filter(x => x.textContent === 'N/A').length")
    want_na = {"all": 2, "vclp": 0, "wyn": 4, "containers": 2}[scope]
    if na != want_na:
        fail(f"{what}: {na} N/A bars, want {want_na}")
    check_blockers(b, out, scope)
    # "Show more" unfolds the scope's texts; "Show less" folds them again.
    js(b, "[...document.querySelectorAll('button')].find(x => x.textContent === 'Show more').click(); return 1;")
    b.settle(0.05)
    more = body_text(b)
    need(b, what + " (Show more)", ["Show less", "Refactor to containers analysis",
                                    "Trevanta discovery client CLI overview"])
    if ("About Wyndra" in more) != (scope in ("all", "wyn")):
        fail(f"{what}: the Wyndra text is shown only for all and wyn")
    js(b, "[...document.querySelectorAll('button')].find(x => x.textContent === 'Show less').click(); return 1;")
    b.settle(0.05)
    if "Trevanta discovery client CLI overview" in body_text(b):
        fail(f"{what}: Show less did not fold the introduction")
    links = b.eval("[...document.querySelectorAll('a[href]')].map(a => a.href)")
    if not links or any(not l.startswith("https://docs.velmora.example/trevanta/") for l in links):
        fail(f"{what}: links {links}")
    check_clean(b, what + " (after the clicks)")
    b.screenshot(os.path.join(out, f"summary-{scope}.png"), full_page=True)
    say(f"ok: {scope}")


def main():
    out, kavet_dev, exe = setup("summary-report-browser.py")
    reports = write_reports(kavet_dev, out)
    with browser(exe, out) as b:
        for scope, page in reports.items():
            check_scope(b, out, scope, page)


if __name__ == "__main__":
    main()
