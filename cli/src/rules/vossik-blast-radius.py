#!/usr/bin/env python3
"""vossik blast-radius hook for Claude Code (PostToolUse on Edit|Write).

After an edit, asks the index which symbols of the edited file changed and,
when a public one has dependents, tells the agent once which code depends on
it. Silent otherwise. Never fails the agent's work: every path exits 0.

The event on standard input, the state file and every name the index
returns are treated as untrusted data.
"""

import json
import os
import subprocess
import sys
import tempfile
import time


def _env_float(name, default):
    value = os.environ.get(name, "")
    if value == "":
        return default
    try:
        return float(value)
    except ValueError:
        return default


NAME_AT_MOST = 12
TIMEOUT_S = _env_float("VOSSIK_HOOK_TIMEOUT_S", 20.0)
INDEX_WAIT_S = _env_float("VOSSIK_HOOK_WAIT_S", 6.0)
INDEX_POLL_S = 0.3
CODE_SUFFIXES = (".rs", ".py", ".pyi", ".pyw", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".cs", ".php",
                 ".rb", ".rake", ".gemspec", ".svelte")
STATE_NAME = "vossik-blast-radius.json"
STATE_CAP = 1 << 20


def log(text):
    try:
        sys.stderr.write("vossik-blast-radius: " + text + "\n")
    except Exception:
        pass


def shown(value):
    """Repository text as the model sees it: control characters escaped, so a
    file or symbol name cannot forge lines of the message."""
    text = value if isinstance(value, str) else str(value)
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20 or code == 0x7F or 0x80 <= code < 0xA0 or ch in "\u2028\u2029":
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    return "".join(out)


def emit(**fields):
    output = {"hookEventName": "PostToolUse"}
    output.update(fields)
    sys.stdout.write(json.dumps({"hookSpecificOutput": output}) + "\n")
    sys.stdout.flush()


def find_program(project):
    configured = os.environ.get("VOSSIK_BIN", "")
    if configured:
        return configured
    for kind in ("debug", "release"):
        candidate = os.path.join(project, "target", kind, "vossik")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return "vossik"


def query_once(program, project, tool, args):
    argv = [program, "--root", project, "query", tool, json.dumps(args, separators=(", ", ": "))]
    try:
        done = subprocess.run(argv, cwd=project, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT_S, check=False)
    except FileNotFoundError:
        return None, "no `vossik` binary (set VOSSIK_BIN, or build one)"
    except subprocess.TimeoutExpired:
        return None, "`%s` did not answer within %ss" % (tool, float(TIMEOUT_S))
    except OSError as error:
        return None, "`%s` could not be started: %s" % (tool, error.strerror or error)
    out = done.stdout.decode("utf-8", "replace")
    if not out.strip():
        err_lines = [line.strip() for line in done.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        return None, err_lines[-1] if err_lines else "`%s` returned nothing" % tool
    try:
        reply = json.loads(out)
    except ValueError:
        return None, "`%s` did not return JSON" % tool
    if done.returncode != 0 or (isinstance(reply, dict) and "error" in reply):
        value = reply.get("error") if isinstance(reply, dict) else None
        if value is not None and value != "":
            return None, value if isinstance(value, str) else json.dumps(value)
        return None, "refused"
    return reply, None


def query(program, project, tool, args):
    started = time.monotonic()
    while True:
        reply, error = query_once(program, project, tool, args)
        if error != "index_updating":
            return reply, error
        if time.monotonic() - started >= INDEX_WAIT_S:
            return None, "the index was still updating after %ss" % float(INDEX_WAIT_S)
        time.sleep(INDEX_POLL_S)


def load_state(path):
    """The findings already reported; a missing, oversized, linked or invalid
    file counts as empty."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return set()
    try:
        import stat
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > STATE_CAP:
            return set()
        data = b""
        while len(data) <= STATE_CAP:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
        if len(data) > STATE_CAP:
            return set()
    except OSError:
        return set()
    finally:
        os.close(fd)
    try:
        value = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return set()
    if not isinstance(value, list):
        return set()
    return {item for item in value if isinstance(item, str)}


def save_state(path, keys):
    """Replaces the state file through a fresh temporary file, so a planted
    link at its name is replaced, never written through."""
    directory = os.path.dirname(path)
    try:
        os.makedirs(directory, exist_ok=True)
        for _ in range(16):
            temp = os.path.join(directory, ".%s.%d.%s" % (STATE_NAME, os.getpid(), os.urandom(6).hex()))
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
                break
            except FileExistsError:
                continue
        else:
            return
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as handle:
                json.dump(sorted(keys), handle)
            os.replace(temp, path)
        except OSError:
            try:
                os.unlink(temp)
            except OSError:
                pass
    except OSError:
        pass


def already_said(path, key):
    keys = load_state(path)
    if key in keys:
        return True
    keys.add(key)
    save_state(path, keys)
    return False


def main():
    try:
        event = json.loads(sys.stdin.read())
    except Exception:
        return
    if not isinstance(event, dict):
        return
    cwd = event.get("cwd")
    project = os.environ.get("CLAUDE_PROJECT_DIR") or (cwd if isinstance(cwd, str) and cwd else os.getcwd())
    tool_input = event.get("tool_input")
    file_path = tool_input.get("file_path", "") if isinstance(tool_input, dict) else ""
    if not isinstance(file_path, str) or not file_path.endswith(CODE_SUFFIXES):
        return

    scratch = event.get("scratchpad_dir")
    state_dir = scratch if isinstance(scratch, str) and scratch else os.path.join(project, ".claude", "hooks")
    state = os.path.join(state_dir, STATE_NAME)
    program = find_program(project)

    reply, error = query(program, project, "changed_symbols", {})
    if error is not None:
        log(error)
        if not already_said(state, "broken:" + error):
            emit(systemMessage="blast-radius hook is not running: " + error)
        return

    edited = os.path.abspath(os.path.join(project, file_path))
    targets = []
    files = reply.get("files") if isinstance(reply, dict) else None
    for entry in files if isinstance(files, list) else []:
        if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
            continue
        if os.path.abspath(os.path.join(project, entry["path"])) != edited:
            continue
        symbols = entry.get("symbols")
        for symbol in symbols if isinstance(symbols, list) else []:
            if not isinstance(symbol, dict):
                continue
            ident = symbol.get("id")
            if (symbol.get("visibility") == "exported" and symbol.get("change") in ("modified", "deleted")
                    and isinstance(ident, int) and not isinstance(ident, bool)):
                targets.append(symbol)
    if not targets:
        return

    ids = [symbol["id"] for symbol in targets]
    impact, error = query(program, project, "change_impact", {"symbol_ids": ids})
    if error is not None:
        log(error)
        return
    affected = impact.get("affected") if isinstance(impact, dict) else None
    if not isinstance(affected, list) or not affected:
        return

    key = "[%s]:%d" % (", ".join(str(i) for i in sorted(ids)), len(affected))
    if already_said(state, key):
        return

    names = ", ".join("`%s`" % shown(symbol.get("name", "?")) for symbol in targets[:4])
    lines = ["You changed %s \u2014 public, and %d symbol(s) depend on it." % (names, len(affected)), ""]
    for row in affected[:NAME_AT_MOST]:
        row = row if isinstance(row, dict) else {}
        lines.append("  %s :: %s" % (shown(row.get("path") or "?"), shown(row.get("name") or "?")))
    if len(affected) > NAME_AT_MOST:
        lines.append("  \u2026 and %d more" % (len(affected) - NAME_AT_MOST))
    lines.append("")
    lines.append("This is `change_impact` on the symbol you just edited. Check these before moving on, or re-run it "
                 "yourself for the full list with witnesses:")
    lines.append("  vossik query change_impact '{\"symbol_ids\":[%s]}'" % ", ".join(str(i) for i in ids))
    emit(additionalContext="\n".join(lines))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the agent's work goes on whatever happens here
        log("internal error: %r" % (error,))
    sys.exit(0)
