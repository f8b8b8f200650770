"""Opens a report file below the service's /files/ in headless Chromium after logging in.

Usage: report_page_check.py SERVICE_URL PATH CERT_PEM SCREENSHOT_PNG
Prints one JSON object: the title, how much text the page shows, whether its scripts ran and
the console's errors; exits 0 when the page loaded.
"""
import json
import sys
import time

from page_shell_check import new_driver


def main():
    service, path, cert, shot = sys.argv[1:5]
    driver = new_driver(cert)
    try:
        driver.get(service + "/login")
        driver.get(service + path)
        deadline = time.time() + 10
        while time.time() < deadline and driver.execute_script("return document.readyState") != "complete":
            time.sleep(0.1)
        time.sleep(0.5)  # let the page's own scripts fill it
        result = driver.execute_script("""
            return {
              title: document.title,
              text: document.body ? document.body.innerText.length : 0,
              scripts: document.scripts.length,
              elements: document.getElementsByTagName('*').length
            };
        """)
        result["severe"] = [e["message"] for e in driver.get_log("browser")
                            if e.get("level") == "SEVERE"]
        driver.save_screenshot(shot)
        print(json.dumps(result))
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
