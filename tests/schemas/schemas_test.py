#!/usr/bin/python3
"""The published JSON Schemas against lines of the --json contract.

usage: schemas_test.py SCHEMA_DIR

A table of wrong shapes: for every command, one line it prints and the same
line made wrong; the schema accepts the first and rejects the second. Then
the checker of recorded runs (check_json_output.py) on runs made up to show
which lines it reads and which it leaves alone.
"""

import base64
import copy
import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_json_output  # noqa: E402

SCHEMA_DIR = None
DIGEST = "sha256:" + "ab" * 32
REMOVE = object()


def success(command, data):
    return {"command": command, "data": data, "ok": True}


def failure(command, code="not_found", message="app 'web' not found in project shop"):
    return {"command": command, "error": {"code": code, "message": message}, "ok": False}


def event(command, data):
    return {"data": data, "event": command}


def changed(line, path, value):
    """A copy of `line` with the member at `path` set to `value`, or removed (REMOVE)."""
    line = copy.deepcopy(line)
    *parents, last = path
    target = line
    for key in parents:
        target = target[key]
    if value is REMOVE:
        del target[last]
    else:
        target[last] = value
    return line


ROW = {
    "attributes": {"path": "/"}, "component": None, "id": "r1", "instance": 2, "level": "warn",
    "message": "slow request", "node": None, "process": "web", "resource": "pod-1", "severity": 13,
    "source": "container", "span_id": None, "stream": "stdout", "time": "2024-03-01T10:04:05.123Z",
    "trace_id": None, "ts": 1709287445123000000, "ts_observed": 1709287445200000000, "ts_origin": None,
}
SUMMARY = {
    "cursor": None, "meta": {"segmentsFetched": 1, "segmentsListed": 2}, "partial": False, "rows": 1,
    "scope": {"app": "web", "kind": "app"}, "since": "2024-03-01T09:00:00.000Z", "until": None,
}
RUNNING = {"app": "web", "id": "a1", "phase": "Running", "url": "https://web.shop.example", "version": 3}

# command, a line it prints, the path of the member made wrong, its wrong value, why it is wrong
WRONG_SHAPES = [
    ("login", success("login", {"account": "a@x", "api": "https://api.x", "label": "A"}),
     ("data", "label"), None, "a login always has a label"),
    ("logout", success("logout", {"logged_out": True}), ("data", "logged_out"), False, "logout always logs out"),
    ("whoami", success("whoami", {"account": "a", "api": "https://api.x", "expires_in_secs": 90, "label": None,
                                  "mode": "session", "session": "valid"}),
     ("data", "expires_in_secs"), None, "a valid session has an expiry"),
    ("configure-docker", success("configure-docker", {"config": "/h/.docker/config.json", "helper": "tovak",
                                                      "registry": "r.x", "shim": None}),
     ("data", "shim"), REMOVE, "shim is null, never absent"),
    ("init", success("init", {"app": "web", "file": "app.toml", "kind": "web"}), ("data", "file"), "web.toml",
     "init writes app.toml"),
    ("launch", event("launch", {"message": "", "phase": "Pending", "replicasReady": 0}), ("event",), "deploy",
     "launch's events carry its own name"),
    ("deploy", success("deploy", RUNNING), ("data", "version"), "3", "the version is a number"),
    ("status", success("status", {"status": {"phase": "Running"}}), ("ok",), "true", "ok is a boolean"),
    ("logs", success("logs", {"cursor": None, "partial": False, "rows": 3}), ("data", "count"), 3,
     "a page's data has no other member"),
    ("open", success("open", {"url": "https://web.shop.example"}), ("data", "url"), None, "open needs a URL"),
    ("releases", failure("releases"), ("error", "code"), "missing", "codes are the table's slugs"),
    ("rollback", success("rollback", {"status": {"currentVersion": 3}}), ("hint",), "x",
     "the envelope has three members"),
    ("destroy", success("destroy", {"app": "web", "destroying": True}), ("data", "destroying"), False,
     "destroy always starts the teardown"),
    ("validate", success("validate", {"valid": True, "warnings": ["unknown key deploy.imgae"]}),
     ("data", "warnings"), "unknown key deploy.imgae", "warnings are a list"),
    ("diff", success("diff", {"diffs": [{"field": "replicas", "local": 2, "server": 1}], "inSync": False}),
     ("data", "inSync"), True, "in sync means no differences"),
    ("events", success("events", {"app": "web", "count": 2}), ("data", "count"), -1, "a count is not negative"),
    ("doctor", success("doctor", {"checks": [{"check": "auth", "detail": "not logged in", "ok": False}],
                                  "ok": False}),
     ("data", "ok"), True, "ok means every check passed"),
    ("docs", success("docs", {"appToml": {"app": "string", "cron": {}, "deploy": {}, "env": "map", "http": {},
                                          "kind": "web|worker|cron", "network": {}, "project": "string?",
                                          "scale": {}},
                              "cli": "tovak", "commands": ["login"],
                              "exitCodes": {str(code): slug for code, slug in enumerate(
                                  ["ok", "failure", "usage", "auth", "not_found", "conflict", "deploy_failed",
                                   "timeout", "network"])},
                              "openapi": "/v1/openapi.json"}),
     ("data", "exitCodes", "9"), "budget_exhausted", "docs lists the codes 0 to 8"),
    ("sizes", success("sizes", [{"cpuMillis": 100, "memoryMb": 128, "name": "nano-1"}]), ("data", 0, "name"),
     REMOVE, "every size has its name"),
    ("scale", failure("scale"), ("error", "message"), REMOVE, "a failure says what went wrong"),
    ("run", success("run", {"name": "run-1"}), ("command",), "runs", "the envelope names the command run"),
    ("runs", success("runs", []), ("data",), REMOVE, "a success envelope has data"),
    ("secrets", success("secrets", {"app": "web", "staged": True}), ("data", "applied"), True,
     "a change is staged or applied"),
    ("domains", success("domains", {"removed": "shop.example"}), ("error",), {"code": "usage", "message": "m"},
     "an envelope is a success or a failure"),
    ("projects", success("projects", {"project": "acme"}), ("data", "project"), 3, "the project is a name"),
    ("pg", success("pg", []), ("ok",), False, "ok false is a failure envelope, with an error"),
    ("completions", success("completions", {"shell": "Zsh"}), ("data", "shell"), "zsh",
     "the shell is spelled as the generator names it"),
    ("skill", success("skill", {"action": "install", "name": "tovak", "path": "/h/SKILL.md"}), ("data", "path"),
     REMOVE, "an install says where it wrote"),
    # The shared parts, through the commands that print them.
    ("logs", ROW, ("time",), REMOVE, "a row always has its eighteen members"),
    ("logs", ROW, ("time",), "10:04:05", "time is RFC 3339"),
    ("logs", SUMMARY, ("scope",), {"app": "web", "kind": "app", "project": "shop"},
     "the scope names only what identifies it"),
    ("deploy", event("deploy", {"digest": DIGEST, "phase": "pushed", "reference": "r.x/shop/web@" + DIGEST}),
     ("data", "digest"), "sha256:ab", "digests are whole"),
    ("deploy", event("deploy", {"app": "web", "phase": "deploying", "version": 3}), ("data", "phase"), "Running",
     "the deploying event says deploying"),
    ("events", {"at": 1, "kind": "Pulling"}, ("ok",), True, "a record carrying ok reads as an envelope"),
]


def valid(command, line):
    return check_json_output.problem_of(VALIDATORS[command], line) is None


class WrongShapes(unittest.TestCase):
    def test_every_command_is_in_the_table(self):
        commands = {command for command, *_ in WRONG_SHAPES}
        published = {name for name, validator in VALIDATORS.items()
                     if validator.schema["title"].endswith(" --json")}
        self.assertEqual(len(published), 28)
        self.assertEqual(commands, published)

    def test_the_line_is_accepted_and_the_wrong_shape_rejected(self):
        for command, line, path, value, why in WRONG_SHAPES:
            with self.subTest(command=command, why=why):
                self.assertTrue(valid(command, line),
                                check_json_output.problem_of(VALIDATORS[command], line))
                self.assertFalse(valid(command, changed(line, path, value)))


def encoded(text):
    return base64.b64encode(text.encode()).decode()


def run(command, out="", err="", args=(), signal=0):
    return {"test": "Made.Up", "command": command, "args": list(args) + ["--json"], "exit": 0, "signal": signal,
            "out": encoded(out), "err": encoded(err)}


def line(value):
    return json.dumps(value) + "\n"


class CheckJsonOutput(unittest.TestCase):
    def failures(self, recorded):
        return check_json_output.check_run(recorded, VALIDATORS)

    def test_every_line_of_both_streams_is_validated(self):
        deploying = event("deploy", {"app": "web", "phase": "deploying", "version": 3})
        self.assertEqual(self.failures(run("deploy", out=line(deploying) + line(success("deploy", RUNNING)))), ([], 2))
        failures, count = self.failures(run("deploy", out=line(event("deploy", RUNNING)) + line(success("deploy", RUNNING))))
        self.assertEqual((len(failures), count), (1, 2))
        self.assertTrue(failures[0].startswith("stdout line 1: "), failures)
        failures, count = self.failures(run("status", err=line(failure("status", code="gone"))))
        self.assertEqual((len(failures), count), (1, 1))
        self.assertTrue(failures[0].startswith("stderr line 1: "), failures)

    def test_text_where_json_belongs_fails(self):
        for recorded in (run("status", out="✓ done\n"), run("status", err="error: no app\n"),
                         run("status", out="\n")):
            with self.subTest(recorded=recorded):
                failures, _ = self.failures(recorded)
                self.assertIn("not JSON", failures[0])

    def test_a_line_cut_short_fails_unless_the_run_was_killed(self):
        partial = line(success("status", {})) + '{"command":"sta'
        self.assertEqual(self.failures(run("status", out=partial)),
                         (["stdout: the last line has no newline"], 1))
        self.assertEqual(self.failures(run("status", out=partial, signal=9)), ([], 1))

    def test_text_the_client_prints_as_it_stands_is_left_alone(self):
        script = "#compdef tovak\n_tovak() {\n}\n"
        self.assertEqual(self.failures(run("completions", out=script + line(success("completions", {"shell": "Zsh"})),
                                           args=["completions", "zsh"])), ([], 1))
        failures, _ = self.failures(run("completions", out=script + line(success("completions", {"shell": "zsh"}))))
        self.assertEqual(len(failures), 1)
        document = json.dumps({"title": "tovak log row"}, indent=2) + "\n"
        self.assertEqual(self.failures(run("logs", out=document + line(success("logs", {"schema": "printed"})),
                                           args=["logs", "--schema"])), ([], 1))
        # Without --schema, the same document is lines that are not JSON.
        self.assertTrue(self.failures(run("logs", out=document))[0])
        cost = "scanned 3/10 segments (2.0 KB) · ⚠ the scan budget bit — this answer covers only part of the window\n"
        self.assertEqual(self.failures(run("logs", out=line({"columns": ["n"], "rows": []}), err=cost)), ([], 1))
        self.assertTrue(self.failures(run("status", err=cost))[0])

    def test_nothing_to_check_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(check_json_output.main(["check", SCHEMA_DIR, folder]), 1)
            Path(folder, "1.ndjson").write_text(json.dumps(run("status", out=line(success("status", {})))) + "\n")
            self.assertEqual(check_json_output.main(["check", SCHEMA_DIR, folder]), 0)
            Path(folder, "2.ndjson").write_text(json.dumps(run("status", out=line(success("stats", {})))) + "\n")
            self.assertEqual(check_json_output.main(["check", SCHEMA_DIR, folder]), 1)


if __name__ == "__main__":
    SCHEMA_DIR = sys.argv.pop(1)
    VALIDATORS = check_json_output.load_validators(SCHEMA_DIR)
    unittest.main()
