#!/usr/bin/python3
"""The web application's walk in Debian's headless Chromium through chromedriver (selenium).

Open "/" and reach the dashboard; add OS credentials (every missing field named beside it, a
10,000-character name cut at the field's limit); add a machine at the guest address with them and test
them (success shown); the asset list shows it "Not collected yet", then "Success" once the service
collected it over SSH, without a click on Refresh; its details page with the collection history
stays short with the data hidden; stop the service and open a page that calls the API: "The
service cannot be reached" with a retry button, the typed text kept; start the service again and
press retry: the session dialog appears; press its reload button: the page works again. Then a
report of each type reaches "Completed" by itself and downloads under its stored file name; a
vCenter typed as a host name is stored as an https URL and listed as typed; ranges say their size
and ask before a large scan; an edit page of a missing record says so; the proxy form refuses "not
a url" beside the field, and a save waits for the restarted service and loads the page again.
Every list page is also shown at 414x896, where no document is wider than the window. A screenshot
per step goes to WEBAPP_OUT/NN-step.png (list pages at both sizes). The browser's console must hold
no error: only the network lines of the expected session 401, of a missing record's 404, of the
stopped service's refused connections and of methods this build does not implement yet (501) are
let through.

Environment (set by webapp.sh): WEBAPP_URL, WEBAPP_SPKI (base64 SHA-256 of the certificate's
key), WEBAPP_OUT, WEBAPP_PROFILE, WEBAPP_RESTART, WEBAPP_GUEST_IP, WEBAPP_SSH_USER, WEBAPP_SSH_PASSWORD_FILE.
"""
import os
import re
import shutil
import sys
import time

import subprocess

from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from webapp_browser import open_browser

URL = os.environ["WEBAPP_URL"]
OUT = os.environ["WEBAPP_OUT"]
SSH_USER = os.environ["WEBAPP_SSH_USER"]
GUEST_IP = os.environ["WEBAPP_GUEST_IP"]
with open(os.environ["WEBAPP_SSH_PASSWORD_FILE"]) as f:
    SSH_PASSWORD = f.read().strip()

step_no = 0
allowed_network = []  # (status, why) the console may show as a failed load
allowed_refused = []  # while set, refused connections may show as failed loads


def say(msg):
    print(f"webapp_test: {msg}", file=sys.stderr, flush=True)


def fail(msg):
    say(f"FAIL: {msg}")
    try:
        shot("failure")
        say("page text: " + b.find_element(By.TAG_NAME, "body").text[:2000])
    except Exception:  # noqa: BLE001 - best effort on the way out
        pass
    sys.exit(1)


def shot(name):
    global step_no
    step_no += 1
    path = os.path.join(OUT, f"{step_no:02d}-{name}.png")
    if not b.save_screenshot(path):
        fail(f"no screenshot {path}")


WIDE, NARROW = (1366, 768), (414, 896)


def viewport(size):
    w, h = size
    b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": w, "height": h, "deviceScaleFactor": 1, "mobile": w < 600})


def shots(name):
    """The page at 1366x768 and at 414x896; at the narrow size no document is wider than the window."""
    shot(f"{name}-1366")
    viewport(NARROW)
    time.sleep(0.3)
    over = b.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
    shot(f"{name}-414")
    viewport(WIDE)
    if over > 0:
        fail(f"{name}: at 414x896 the document is {over} px wider than the window")


def field_error(label):
    """The error text tied to a field by aria-describedby, or None when the field is valid."""
    el = field(label)
    if el.get_attribute("aria-invalid") != "true":
        return None
    for i in (el.get_attribute("aria-describedby") or "").split():
        if i.endswith("-error"):
            return b.find_element(By.ID, i).text
    fail(f"{label} is invalid without a described error")


def api(path, body="[]"):
    """A call of the API from the page (same origin, its session), answer as parsed JSON."""
    return b.execute_async_script("""
      const done = arguments[arguments.length - 1];
      fetch(arguments[0], {method: "POST", body: arguments[1], credentials: "same-origin",
        headers: {"Content-Type": "application/json+protobuf"}}).then(r => r.json()).then(done, e => done(String(e)));""",
                                  path, body)


def go(path):
    b.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));", path)


NET = re.compile(r"status of (\d+)")


def check_console(where):
    for e in b.get_log("browser"):
        if e["level"] not in ("SEVERE", "ERROR"):
            continue
        msg = e["message"]
        m = NET.search(msg)
        if e.get("source") == "network" and m and int(m.group(1)) in {s for s, _ in allowed_network}:
            say(f"console (expected, {where}): {msg}")
            continue
        if e.get("source") == "network" and allowed_refused and "net::ERR_CONNECTION_REFUSED" in msg:
            say(f"console (expected, {where}): {msg}")
            continue
        fail(f"console error {where}: {msg}")


def service(*args):
    r = subprocess.run([os.environ["WEBAPP_RESTART"], *args], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"service {' '.join(args) or 'start'}: {r.stderr}")


def wait(cond, what, timeout=20):
    try:
        return WebDriverWait(b, timeout, ignored_exceptions=(StaleElementReferenceException, NoSuchElementException)).until(cond)
    except TimeoutException:
        fail(f"timed out waiting for {what}")


def heading(text):
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "main h2"), text), f'the heading "{text}"')


def field(label):
    """The input named by its label's text (every field has one)."""
    lab = wait(EC.presence_of_element_located((By.XPATH, f"//label[normalize-space(.)='{label}' or "
                                                         f"normalize-space(.)='{label} *']")), f"label {label}")
    return b.find_element(By.ID, lab.get_attribute("for"))


def click_text(tag, text):
    el = wait(EC.element_to_be_clickable((By.XPATH, f"//{tag}[normalize-space(.)='{text}']")), f"{tag} {text}")
    el.click()
    return el


b = open_browser()
downloads = os.path.join(os.environ["WEBAPP_PROFILE"], "downloads")
shutil.rmtree(downloads, ignore_errors=True)
os.makedirs(downloads)
b.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
viewport(WIDE)
try:
    # Methods whose handlers other parts of the service bring answer 501 until they land.
    allowed_network.append((501, "methods not implemented in this build"))

    b.get(URL + "/")
    wait(lambda d: d.find_elements(By.CSS_SELECTOR, "main h2") and
         d.find_element(By.CSS_SELECTOR, "main h2").text in ("Dashboard", "Register with Trevanta"), "the start page")
    if b.find_element(By.CSS_SELECTOR, "main h2").text != "Dashboard":
        click_text("a", "Skip registration")
    heading("Dashboard")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "table[aria-label='Asset list']")), "the asset list")
    b.execute_script("window.__kavetWalk = 1;")  # gone after any full page load
    wait(EC.presence_of_element_located((By.XPATH, "//td[contains(@class,'empty')]//a[.='Add machine']")),
         "the empty list's first steps")
    shots("dashboard")
    check_console("on the dashboard")

    # OS credentials.
    click_text("a", "Credentials")
    click_text("a", "Add OS credentials")
    heading("Add OS credentials")
    click_text("button", "Save")  # nothing filled: the form names every missing field beside it
    wait(lambda d: field_error("Name") == "'Name' is a required field", "the Name field's error")
    for label in ("User", "Password"):
        if field_error(label) != f"'{label}' is a required field":
            fail(f"{label}: {field_error(label)!r}")
    shot("credentials-required")
    field("Name").send_keys("x" * 10000)
    if field_error("Name") is not None:
        fail("the Name error stayed after typing")
    n = len(field("Name").get_attribute("value"))
    if n != 256:
        fail(f"a 10,000-character name kept {n} characters, not the field's 256")
    field("Name").clear()
    field("Name").send_keys("e2e-os")
    field("User").send_keys(SSH_USER)
    field("Password").send_keys(SSH_PASSWORD)
    shot("credentials-form")
    click_text("button", "Save")
    wait(EC.presence_of_element_located((By.XPATH, "//table[@aria-label='Credentials list']//a[.='e2e-os']")),
         "the new credentials in the list")
    shot("credentials-list")
    check_console("after adding credentials")

    # A machine with them, and the credential test over SSH.
    click_text("a", "Assets")
    click_text("a", "Add machine")
    heading("Add machine")
    field("Name").send_keys("web-01")
    field("IP").send_keys(GUEST_IP)
    wait(lambda d: "e2e-os" in [o.text for o in Select(field("Credentials")).options], "the credentials picker")
    Select(field("Credentials")).select_by_visible_text("e2e-os")
    click_text("button", "Test credentials")
    res = wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-test-result]")), "the test's result", 60)
    if res.get_attribute("data-test-result") != "ok" or res.text != "Credentials test succeeded":
        fail(f"credential test: {res.text}")
    shot("machine-test")
    click_text("button", "Save")
    ROW = "//table[@aria-label='Asset list']//tr[td/a[.='web-01']]"
    row = wait(EC.presence_of_element_located((By.XPATH, ROW)), "the machine in the asset list")
    cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
    if GUEST_IP not in cells or "e2e-os" not in cells:
        fail(f"asset row: {cells}")
    status = row.find_element(By.CSS_SELECTOR, ".chip").text
    if status != "Not collected yet" or "–" not in cells:
        fail(f"a machine never collected shows {status!r}, row {cells}")
    say(f"asset row: {cells}")
    shots("asset-list")
    check_console("on the asset list")

    # The service collects it on its own schedule; the list follows without a click on Refresh.
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-updating]")), "the list's updating mark")
    wait(lambda d: d.find_element(By.XPATH, ROW + "//span[@data-state]").text in ("Success", "Error"),
         "the machine's first collection (the service's schedule)", 240)
    row = b.find_element(By.XPATH, ROW)
    status = row.find_element(By.XPATH, ".//span[@data-state]").text
    if status != "Success":
        fail(f"the collection over SSH ended in {status!r}: {row.text}")
    shot("asset-collected")

    # Its details with the history: short with the data hidden, the data bounded when shown.
    row.find_element(By.XPATH, ".//a[.='web-01']").click()
    heading("web-01")
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "dl[aria-label='Machine details']"), GUEST_IP), "the details")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "table[aria-label='Collections'] tr[data-collection-id]")),
         "a guest collection in the history")
    time.sleep(0.5)
    height = b.execute_script("return document.documentElement.scrollHeight")
    if height >= 3000:
        fail(f"the details page with the data hidden is {height} px tall")
    say(f"details page height with the data hidden: {height} px")
    shots("asset-details")
    click_text("button", "Show data")
    pre = wait(EC.visibility_of_element_located((By.CSS_SELECTOR, "pre.collected-data")), "the collected data")
    if pre.size["height"] > 340 or "{" not in pre.text:
        fail(f"the collected data block is {pre.size['height']} px tall: {pre.text[:80]!r}")
    wait(EC.presence_of_element_located((By.XPATH, "//a[.='Download the JSON']")), "the raw JSON's download")
    shot("asset-details-data")
    click_text("button", "Hide data")
    check_console("on the details page")
    if b.execute_script("return window.__kavetWalk") != 1:
        fail("an in-app navigation loaded the page again")

    # With the service stopped a call says so and offers a retry; after the restart the retry
    # meets the ended session: the dialog; its reload logs in again.
    service("stop")
    allowed_refused.append("the stopped service")
    click_text("a", "Edit")
    heading("Edit machine")
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "[role=alert]"), "The service cannot be reached"),
         "the unreachable service's error")
    retry = wait(EC.element_to_be_clickable((By.XPATH, "//*[@role='alert']//button[normalize-space(.)='Retry']")),
                 "the retry button")
    field("Name").send_keys("typed")  # kept through the failure
    shot("unreachable")
    check_console("with the service stopped")
    allowed_refused.clear()
    service()
    allowed_network.append((401, "the expired session"))
    retry.click()
    dialog = wait(EC.visibility_of_element_located((By.CSS_SELECTOR, "[role=alertdialog]")), "the session dialog")
    buttons = dialog.find_elements(By.TAG_NAME, "button")
    if len(buttons) != 1:
        fail(f"the dialog holds {len(buttons)} buttons")
    if "Authentication expired" not in dialog.text:
        fail(f"dialog text: {dialog.text}")
    shot("session-dialog")
    check_console("with the session dialog")
    allowed_network.remove((401, "the expired session"))
    buttons[0].click()
    heading("Edit machine")
    wait(lambda d: field("IP").get_attribute("value") == GUEST_IP, "the machine's IP in the form after reload")
    if b.find_elements(By.CSS_SELECTOR, "[role=alertdialog]"):
        fail("the dialog is still there after the reload")
    shot("after-reload")
    check_console("after the reload")

    # The other pages open and show their data or the error of a method not there yet.
    for path, title in [("/vcenters", "Dashboard"), ("/ip-ranges", "Dashboard"), ("/schedules", "Dashboard"),
                        ("/reports", "Dashboard"), ("/settings", "Dashboard"), ("/settings/proxy", "Dashboard"),
                        ("/add-vcenter", "Add vCenter"), ("/add-credentials-vcenter", "Add vCenter credentials"),
                        ("/enter-ranges", "Enter IP ranges"), ("/onboarding", "Register with Trevanta"),
                        ("/update-sa-key", "Update the service-account key")]:
        b.execute_script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));", path)
        heading(title)
        wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "[role=status].loading"), f"{path} loaded")
        shots(path.strip("/").replace("/", "-"))
        check_console(f"on {path}")
    # Reports of every type reach "Completed" by themselves and download under their stored names.
    go("/reports")
    heading("Dashboard")
    click_text("button", "Create report")
    wait(lambda d: field_error("Report name") == "'Report name' is a required field", "the report name's error")
    for i, kind in enumerate(["HTML", "Summary HTML", "CSV", "JSON", "XLSX"]):
        field("Report name").send_keys(f"walk {i}")
        Select(field("Report type")).select_by_visible_text(kind)
        click_text("button", "Create report")
        wait(lambda d: field("Report name").get_attribute("value") == "", f"the {kind} report sent")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-report-status]")), "the reports")
    shot("reports-processing")
    wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "tr[data-report-status='Completed']")) == 5,
         "five reports completed without a click on Refresh", 180)
    links = b.find_elements(By.CSS_SELECTOR, "table[aria-label='Report list'] a[download]")
    names = [a.get_attribute("download") for a in links]
    for a, name in zip(links, names):
        stored = a.get_attribute("href").rsplit("/", 1)[-1]
        if not name or name == "true" or name != stored:
            fail(f"a report link downloads as {name!r}, its stored file is {stored!r}")
    if len(set(names)) != 5:
        fail(f"report file names: {names}")
    rows = [r.find_element(By.XPATH, "./td[2]").text for r in b.find_elements(By.CSS_SELECTOR, "tr[data-report-status]")]
    if rows != [f"walk {i}" for i in range(4, -1, -1)]:
        fail(f"the newest report is not first: {rows}")
    for a in links:
        a.click()
    wait(lambda d: sorted(n for n in os.listdir(downloads) if not n.endswith(".crdownload")) == sorted(names),
         "the five downloads", 60)
    say(f"downloads: {sorted(os.listdir(downloads))}")
    shots("reports")
    check_console("on the reports")

    # A vCenter typed as a host name is stored as an https URL and listed as typed.
    go("/add-credentials-vcenter")
    heading("Add vCenter credentials")
    field("Name").send_keys("e2e-vc")
    field("User").send_keys("administrator@vsphere.local")
    field("Password").send_keys("not-used")
    click_text("button", "Save")
    wait(EC.presence_of_element_located((By.XPATH, "//table[@aria-label='Credentials list']//a[.='e2e-vc']")), "the vCenter credentials")
    shots("credentials")
    b.find_element(By.XPATH, "//input[@aria-label='Select e2e-os']").click()
    click_text("button", "Delete")
    wait(EC.alert_is_present(), "the delete question")
    alert = b.switch_to.alert
    if alert.text != 'Delete credentials "e2e-os"? 1 server uses them and will lose them.':
        fail(f"the delete question: {alert.text!r}")
    alert.dismiss()
    go("/add-vcenter")
    heading("Add vCenter")
    field("Host").send_keys("vcenter.velmora.internal")
    wait(lambda d: "e2e-vc" in [o.text for o in Select(field("Credentials")).options], "the vCenter credentials picker")
    Select(field("Credentials")).select_by_visible_text("e2e-vc")
    shot("vcenter-form")
    click_text("button", "Save")
    wait(EC.presence_of_element_located((By.XPATH, "//table[@aria-label='vCenter list']//a[.='vcenter.velmora.internal']")),
         "the vCenter listed as typed")
    hosts = [v[1] for v in (api("/api/vcenter:list") or [[]])[0]]
    if hosts != ["https://vcenter.velmora.internal"]:
        fail(f"stored vCenter hosts: {hosts}")
    shots("vcenters")
    check_console("on the vCenters")

    # Ranges: their size before sending, a question above 1,024 addresses, live counts after.
    go("/enter-ranges")
    heading("Enter IP ranges")
    field("Ranges or addresses, one a line").send_keys("10.9.0.0-10.9.7.255")
    wait(lambda d: "2,048 addresses" in d.find_element(By.CSS_SELECTOR, "form .hint").text, "the typed range's size")
    shot("ranges-size")
    click_text("button", "Add and scan")
    wait(EC.alert_is_present(), "the question before a large scan")
    alert = b.switch_to.alert
    if "2,048 addresses" not in alert.text:
        fail(f"the question: {alert.text}")
    alert.dismiss()
    heading("Enter IP ranges")
    if api("/api/ipranges:list") not in ([], [[]], {}):
        fail("a refused question still stored ranges")
    field("Ranges or addresses, one a line").clear()
    field("Ranges or addresses, one a line").send_keys("127.0.3.1-127.0.3.8")
    wait(lambda d: "8 addresses" in d.find_element(By.CSS_SELECTOR, "form .hint").text, "the small range's size")
    click_text("button", "Add and scan")
    row = wait(EC.presence_of_element_located((By.CSS_SELECTOR, "table[aria-label='IP range list'] tr[data-range-status]")),
               "the range in the list")
    wait(lambda d: d.find_element(By.CSS_SELECTOR, "tr[data-range-status]").get_attribute("data-range-status") in ("3", "4", "5"),
         "the scan's end without a click on Refresh", 120)
    row = b.find_element(By.CSS_SELECTOR, "tr[data-range-status]")
    cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
    if "8 of 8" not in cells:
        fail(f"range row after the scan: {cells}")
    say(f"range row: {cells}")
    shots("ip-ranges")
    check_console("on the ranges")

    # An edit page of a record that does not exist says so, with the way back.
    allowed_network.append((404, "the missing record"))
    go("/edit-machine/no-such-server")
    heading("Edit machine")
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "[role=alert]"), "This server no longer exists"), "the missing record")
    if b.find_elements(By.CSS_SELECTOR, "form"):
        fail("the edit page of a missing record shows a form")
    wait(EC.presence_of_element_located((By.XPATH, "//*[@role='alert']//a[.='Back to the list']")), "the way back")
    shot("missing-record")
    check_console("on a missing record")
    allowed_network.remove((404, "the missing record"))

    # The proxy: "not a url" refused beside the field; a save waits for the restarted service.
    go("/settings")
    heading("Dashboard")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-registration]")), "the registration state")
    if b.find_elements(By.XPATH, "//button[normalize-space(.)='Unregister']"):
        fail("Unregister is offered while unregistered")
    shots("settings")
    go("/settings/proxy")
    field("URL").send_keys("not a url")
    click_text("button", "Save")
    wait(lambda d: (field_error("URL") or "").startswith("Enter the proxy as http://"), "the URL's error beside the field")
    if field("URL").get_attribute("value") != "not a url":
        fail("the refused URL was not kept")
    shot("proxy-refused")
    field("URL").clear()
    field("URL").send_keys("http://proxy.velmora.internal:3128")
    allowed_refused.append("the restarting service")
    b.execute_script("window.__kavetWalk = 1;")
    click_text("button", "Save")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-restart='waiting']")), "the restart notice")
    shot("proxy-restarting")
    # The service stops itself; the walk plays its service manager.
    pid = open(os.environ["WEBAPP_RESTART"].rsplit("/", 1)[0] + "/service.pid").read().strip()
    for _ in range(300):
        if not os.path.exists(f"/proc/{pid}"):
            break
        time.sleep(0.1)
    else:
        fail("the service did not stop after the proxy change")
    service()
    wait(lambda d: d.execute_script("return window.__kavetWalk") is None, "the page loaded again", 60)
    heading("Dashboard")
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "dl.details"), "http://proxy.velmora.internal:3128"), "the saved proxy")
    shot("proxy-saved")
    check_console("after the restart")
    allowed_refused.clear()
    say(f"ok: {step_no} steps")
finally:
    b.quit()
