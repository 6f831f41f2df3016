"""Python's standard-library HTTP client as the peer of llm_transport_bench.

Posts the same JSON body to the same loopback provider server COUNT times,
one new connection per call (as the LLM clients do), reads and parses each
reply, and prints the mean nanoseconds per call.

    llm_transport_peer.py --url URL --body FILE --count N [--cafile CA]
"""

import argparse
import http.client
import json
import ssl
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--body", required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--cafile")
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()
    url = urllib.parse.urlsplit(args.url)
    context = ssl.create_default_context(cafile=args.cafile) if url.scheme == "https" else None
    headers = {"authorization": "Bearer bench-key", "content-type": "application/json"}
    start = time.perf_counter_ns()
    for _ in range(args.count):
        if context is not None:
            conn = http.client.HTTPSConnection(url.hostname, url.port, context=context)
        else:
            conn = http.client.HTTPConnection(url.hostname, url.port)
        conn.request("POST", url.path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        if reply.status != 200:
            raise SystemExit(f"status {reply.status}")
        json.loads(data)
    print((time.perf_counter_ns() - start) / args.count)


if __name__ == "__main__":
    main()
