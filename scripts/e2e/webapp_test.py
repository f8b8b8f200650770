#!/usr/bin/python3
"""The web application's walk in Debian's headless Chromium through chromedriver (selenium).

Open "/" and reach the dashboard; add OS credentials; add a machine at 127.0.0.1 with them and
test them (success shown); the asset list shows the machine with its credentials and status;
open its details; stop the service and open a page that calls the API: "The service cannot be
reached" with a retry button, the typed text kept; start the service again and press retry: the
session dialog appears; press its reload button: the page works again. A screenshot per step goes to
WEBAPP_OUT/NN-step.png. The browser's console must hold no error: only the network lines of the
expected session 401, of the stopped service's refused connections and of methods this build
does not implement yet (501) are let through.

Environment (set by webapp.sh): WEBAPP_URL, WEBAPP_SPKI (base64 SHA-256 of the certificate's
key), WEBAPP_OUT, WEBAPP_PROFILE, WEBAPP_RESTART, WEBAPP_SSH_USER, WEBAPP_SSH_PASSWORD_FILE.
"""
import os
import re
import sys

import subprocess

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from webapp_browser import open_browser

URL = os.environ["WEBAPP_URL"]
OUT = os.environ["WEBAPP_OUT"]
SSH_USER = os.environ["WEBAPP_SSH_USER"]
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
    # An element the page re-renders between finding and reading it is asked for again.
    try:
        return WebDriverWait(b, timeout, ignored_exceptions=[StaleElementReferenceException]).until(cond)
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
    shot("dashboard")
    check_console("on the dashboard")

    # OS credentials.
    click_text("a", "Credentials")
    click_text("a", "Add OS credentials")
    heading("Add OS credentials")
    click_text("button", "Save")  # nothing filled: the form says what is missing and keeps the page
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "[role=alert]"), "'Name' is a required field"), "the required check")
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
    field("IP").send_keys("127.0.0.1")
    wait(lambda d: "e2e-os" in [o.text for o in Select(field("Credentials")).options], "the credentials picker")
    Select(field("Credentials")).select_by_visible_text("e2e-os")
    click_text("button", "Test credentials")
    res = wait(EC.presence_of_element_located((By.CSS_SELECTOR, "[data-test-result]")), "the test's result", 60)
    if res.get_attribute("data-test-result") != "ok" or res.text != "Credentials test succeeded":
        fail(f"credential test: {res.text}")
    shot("machine-test")
    click_text("button", "Save")
    row = wait(EC.presence_of_element_located((By.XPATH, "//table[@aria-label='Asset list']//tr[td/a[.='web-01']]")),
               "the machine in the asset list")
    cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
    if "127.0.0.1" not in cells or "e2e-os" not in cells:
        fail(f"asset row: {cells}")
    status = row.find_element(By.CSS_SELECTOR, ".chip").text
    if not status:
        fail(f"asset row has no status: {cells}")
    say(f"asset row: {cells}")
    shot("asset-list")
    check_console("on the asset list")

    # Its details.
    row.find_element(By.XPATH, ".//a[.='web-01']").click()
    heading("web-01")
    wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "dl[aria-label='Machine details']"), "127.0.0.1"), "the details")
    wait(EC.presence_of_element_located((By.CSS_SELECTOR, "table[aria-label='Collections']")), "the collection history")
    shot("asset-details")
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
    wait(lambda d: field("IP").get_attribute("value") == "127.0.0.1", "the machine's IP in the form after reload")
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
        shot(path.strip("/").replace("/", "-"))
        check_console(f"on {path}")
    say(f"ok: {step_no} steps")
finally:
    b.quit()
