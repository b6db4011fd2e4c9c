#!/usr/bin/python3
"""Validates every JSON line of recorded tovak runs against the published schemas.

usage: check_json_output.py SCHEMA_DIR SAMPLES...

SAMPLES are NDJSON files of runs, or folders of them (*.ndjson). A record is
one run of tovak in --json mode:

  {"test": …, "command": …, "args": […], "exit": …, "signal": …, "out": …, "err": …}

`command` is the top-level command word (the envelope's `command`), `out` and
`err` are the bytes the run wrote, base64 (either alphabet, padding optional),
and `signal` is non-zero when the run was killed. Every line of both streams
is validated against SCHEMA_DIR/<command>.schema.json, except the text the
client prints as it stands: the completion script and the row schema document
in front of their envelopes, and the cost line of `logs stats` and `logs sql`
on standard error. The output names the test and the line of each failure.
Exits 1 when a line fails, or when there was no line to validate.

Run it with Debian's /usr/bin/python3: it needs python3-jsonschema.
"""

import base64
import json
import re
import shlex
import sys
from pathlib import Path

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match

# The analytic verbs' cost meter ("scanned 3/10 segments (2.0 KB)…").
COST_LINE = re.compile(r"scanned [0-9]+/[0-9]+ segments \(")


def refuse_remote(uri):
    raise LookupError(f"{uri} is not part of the schema: published schemas are whole, nothing is fetched")


def validator_for(schema):
    """A draft 2020-12 validator that resolves `$ref` only inside the schema itself."""
    try:
        import referencing  # noqa: F401 — jsonschema 4.18 and later never fetch on their own
    except ImportError:
        from jsonschema import RefResolver

        resolver = RefResolver.from_schema(schema, handlers={"http": refuse_remote, "https": refuse_remote})
        return Draft202012Validator(schema, resolver=resolver)
    return Draft202012Validator(schema)


def load_validators(schema_dir):
    """Each published schema's validator, by file name without `.schema.json`."""
    validators = {}
    for path in sorted(Path(schema_dir).glob("*.schema.json")):
        schema = json.loads(path.read_text(encoding="utf-8"))
        Draft202012Validator.check_schema(schema)
        validators[path.name[: -len(".schema.json")]] = validator_for(schema)
    if not validators:
        raise SystemExit(f"check_json_output: no *.schema.json in {schema_dir}")
    return validators


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_line(text):
    return json.loads(text, parse_constant=refuse_constant)


def described(error):
    where = "/".join(str(part) for part in error.absolute_path)
    return error.message + (f" (at /{where})" if where else "")


def leaves(error):
    if not error.context:
        yield error
    for inner in error.context:
        yield from leaves(inner)


def problem_of(validator, value):
    """The most telling validation error, or None when the value is valid. When
    no branch of a oneOf fits, what each branch objected to follows."""
    error = best_match(validator.iter_errors(value))
    if error is None:
        return None
    # The deepest objections first: they point at the member that is wrong.
    inner = sorted((leaf for leaf in leaves(error) if leaf is not error), key=lambda leaf: -len(leaf.absolute_path))
    reasons = list(dict.fromkeys(described(leaf) for leaf in inner))
    return "\n      ".join([described(error)] + [f"- {reason}" for reason in reasons[:6]])


def decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def lines_of(data, cut_short):
    """(line number, text or None when not UTF-8) for each line; a last line
    without its newline is an error unless the run was killed mid-line."""
    pieces = data.split(b"\n")
    last = pieces.pop()
    lines = []
    for number, piece in enumerate(pieces, start=1):
        try:
            lines.append((number, piece.decode("utf-8")))
        except UnicodeDecodeError:
            lines.append((number, None))
    unterminated = bool(last) and not cut_short
    return lines, unterminated


def json_lines(run):
    """(stream, line number, text or None) for every line of the run that must be a JSON value,
    and the streams whose last line has no newline."""
    cut_short = bool(run.get("signal")) or bool(run.get("timed_out"))
    out, out_unterminated = lines_of(decode(run["out"]), cut_short)
    err, err_unterminated = lines_of(decode(run["err"]), cut_short)
    command, args = run["command"], run["args"]
    if command == "completions" or (command == "logs" and "--schema" in args):
        out = out[-1:]  # the script, or the pretty document, stands before the envelope
    if command == "logs":
        err = [(number, text) for number, text in err if text is None or not COST_LINE.match(text)]
    unterminated = [stream for stream, flag in (("stdout", out_unterminated), ("stderr", err_unterminated)) if flag]
    return [("stdout", n, t) for n, t in out] + [("stderr", n, t) for n, t in err], unterminated


def shown(text, limit=400):
    return text if len(text) <= limit else text[:limit] + f"… ({len(text)} characters)"


def check_run(run, validators):
    """The failures of one run, as lines of text, and how many lines were validated."""
    command = run["command"]
    validator = validators.get(command)
    if validator is None:
        return [f"no schema for the command {command!r}"], 0
    lines, unterminated = json_lines(run)
    failures = [f"{stream}: the last line has no newline" for stream in unterminated]
    for stream, number, text in lines:
        if text is None:
            failures.append(f"{stream} line {number}: not UTF-8")
            continue
        try:
            value = parse_line(text)
        except ValueError as error:
            failures.append(f"{stream} line {number}: not JSON ({error}): {shown(text)}")
            continue
        problem = problem_of(validator, value)
        if problem:
            failures.append(f"{stream} line {number}: {shown(text)}\n    {problem}")
    return failures, len(lines)


def records_in(paths):
    files = []
    for path in map(Path, paths):
        if path.is_dir():
            files.extend(sorted(path.glob("*.ndjson")))
        elif path.exists():
            files.append(path)
    for file in files:
        with open(file, encoding="utf-8") as lines:
            for line in lines:
                if line.strip():
                    yield json.loads(line)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    validators = load_validators(argv[1])
    runs = validated = failed_runs = 0
    for run in records_in(argv[2:]):
        runs += 1
        failures, count = check_run(run, validators)
        validated += count
        if failures:
            failed_runs += 1
            print(f"FAIL {run.get('test', '?')}: tovak {shlex.join(run['args'])} (exit {run.get('exit')})")
            for failure in failures:
                print(f"  {failure}")
    if validated == 0:
        print(f"check_json_output: no JSON line to validate in {runs} runs recorded in {' '.join(argv[2:])}"
              " — nothing was checked")
        return 1
    print(f"{validated} JSON lines of {runs} runs checked against {len(validators)} schemas; "
          f"{failed_runs} runs failed")
    return 1 if failed_runs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
