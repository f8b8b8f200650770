"""Opens a report file below the service's /files/ in headless Chromium after logging in.

Usage: report_page_check.py SERVICE_URL PATH CERT_PEM SCREENSHOT_PNG
Prints one JSON object: the title, how much text the page shows, whether its scripts ran and
the console's errors; exits 0 when the page loaded.
"""
import sys
import time

from page_shell_check import new_driver, report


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
        return report(driver, result, shot)
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
