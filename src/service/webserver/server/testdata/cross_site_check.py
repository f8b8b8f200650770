"""A page of another site on localhost tries to drive the service's API with the user's cookie.

Usage: cross_site_check.py SERVICE_URL CERT_PEM KEY_PEM SCREENSHOT_PNG
Logs in at SERVICE_URL/login in headless Chromium (which sets the session cookie), then opens a
page served over HTTPS from another port of localhost (same site, so the browser sends the
cookie along) that POSTs new credentials with fetch(mode "no-cors") in the content types a page
may send without asking first. Prints one JSON object; exits 0 when the page ran its requests.
"""
import http.server
import json
import ssl
import sys
import threading
import time

from page_shell_check import new_driver

ATTACK = """<!doctype html><title>attack</title><body></body><script>
const target = %s;
const body = '[[null,"stolen",["root","pw"],null,2]]';
const sends = [
  fetch(target, {method: "POST", mode: "no-cors", credentials: "include", body: body}),
  fetch(target, {method: "POST", mode: "no-cors", credentials: "include", body: body,
                 headers: {"Content-Type": "text/plain"}}),
  fetch(target, {method: "POST", mode: "no-cors", credentials: "include",
                 body: new URLSearchParams({x: body})}),
];
Promise.allSettled(sends).then(r => {
  document.title = "sent " + r.map(x => x.status).join(",");
  document.body.textContent = "Another site's page sent 3 credential requests to " + target + ": " +
      document.title;
});
</script>"""


def serve_attack(target, cert, key):
    page = (ATTACK % json.dumps(target)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    service, cert, key, shot = sys.argv[1:5]
    srv = serve_attack(service + "/api/credentials", cert, key)
    attacker = "https://localhost:%d/attack.html" % srv.server_address[1]
    driver = new_driver(cert)
    try:
        driver.get(service + "/login")
        cookies = [c["name"] for c in driver.get_cookies()]
        driver.get(attacker)
        deadline = time.time() + 10
        while time.time() < deadline and not driver.title.startswith("sent"):
            time.sleep(0.1)
        result = {"cookies": cookies, "attacker": attacker, "title": driver.title}
        driver.save_screenshot(shot)
        print(json.dumps(result))
        return 0 if driver.title.startswith("sent") else 1
    finally:
        driver.quit()
        srv.shutdown()


if __name__ == "__main__":
    sys.exit(main())
