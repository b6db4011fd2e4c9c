#!/usr/bin/env python3
"""Writes one log page (a JSON array of platform rows, newest first) to
standard output: python3 gen_page.py ROWS. The rows look like a busy web
app's: request lines with structured attributes, a few warnings and errors,
some escapes and non-ASCII text, trace ids on most."""
import json
import random
import sys

rows = int(sys.argv[1])
random.seed(7)
levels = ["info"] * 6 + ["debug", "warn", "error"]
severity = {"debug": 5, "info": 9, "warn": 13, "error": 17}
paths = ["/api/items", "/api/items/42", "/healthz", "/api/users/me", "/static/app.js", "/api/search"]
start = 1_709_287_445_000_000_000
page = []
for i in range(rows):
    ts = start + (rows - i) * 1_234_567
    level = random.choice(levels)
    path = random.choice(paths)
    status = 200 if level in ("info", "debug") else (429 if level == "warn" else 500)
    ms = random.randint(1, 900)
    message = f'GET {path}?page={i % 97} {status} {ms}ms user="u{i % 1000:05d}"'
    if i % 50 == 0:
        message += "\n\tat handler (app.js:12) — café"
    row = {
        "id": f"01HQ{i:022d}",
        "createdAt": ts,
        "tsOrigin": ts - 1_000,
        "tsObserved": ts,
        "level": level,
        "severityNumber": severity[level],
        "source": "container",
        "stream": "stderr" if level == "error" else "stdout",
        "process": "web",
        "instance": i % 4,
        "resourceId": f"pod-web-7f9c{i % 13:04d}",
        "nodeId": f"node-{i % 5}",
        "message": message,
        "attributes": {"method": "GET", "path": path, "status": status, "ms": ms},
    }
    if i % 4:
        row["traceId"] = f"{i * 7919:032x}"
        row["spanId"] = f"{i * 104729:016x}"
    page.append(row)
sys.stdout.write(json.dumps(page, separators=(",", ":"), ensure_ascii=False))
