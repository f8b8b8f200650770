#!/usr/bin/python3
"""Signs a table of requests with botocore's SigV4Auth under a frozen clock, offline.

Reads JSON lines {"method","url","headers":[[k,v]...],"body","service","region","key",
"secret","token","time":"YYYYmmddTHHMMSSZ"} and prints one Authorization value per line.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FrozenDatetime(datetime.datetime):
    frozen = None

    @classmethod
    def utcnow(cls):
        return cls.frozen


def main():
    botocore.auth.datetime.datetime = FrozenDatetime
    for line in sys.stdin:
        if not line.strip():
            continue
        r = json.loads(line)
        FrozenDatetime.frozen = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
        req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode())
        for k, v in r["headers"]:
            req.headers[k] = v
        creds = Credentials(r["key"], r["secret"], r.get("token") or None)
        botocore.auth.SigV4Auth(creds, r["service"], r["region"]).add_auth(req)
        print(req.headers["Authorization"])


if __name__ == "__main__":
    main()
