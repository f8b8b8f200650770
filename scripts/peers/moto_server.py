"""moto's server as `python3 -m moto.server -H HOST -p PORT` runs it, with one more log line per
request naming the AWS operation ("aws-operation SERVICE-HINT ACTION"): query-protocol calls carry
it in the form body, JSON ones in X-Amz-Target, so the access log alone does not show it. Tests
read the log to prove which operations were called."""
import io
import sys
import urllib.parse

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import run_simple


def operation(environ):
    target = environ.get("HTTP_X_AMZ_TARGET", "")
    if target:
        return target
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length > 0 else b""
    environ["wsgi.input"] = io.BytesIO(body)
    fields = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
    fields.update(urllib.parse.parse_qs(environ.get("QUERY_STRING", "")))
    return fields.get("Action", [""])[0]


def main():
    host, port = "127.0.0.1", 5000
    args = sys.argv[1:]
    for flag, value in zip(args[::2], args[1::2]):
        if flag == "-H":
            host = value
        elif flag == "-p":
            port = int(value)
    app = DomainDispatcherApplication(create_backend_app)

    def logged(environ, start_response):
        op = operation(environ)
        if op:
            print(f"aws-operation {op}", file=sys.stderr, flush=True)
        return app(environ, start_response)

    run_simple(host, port, logged, threaded=True, use_reloader=False)


if __name__ == "__main__":
    main()
