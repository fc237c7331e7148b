#!/usr/bin/env python3
"""Runs the code blocks of the project's Markdown files, as a reader who
follows them would, on a throw-away view of this machine.

    unshare --net --mount --fork python3 doc_snippets.py DOC...

(tests/packaging/test_doc_snippets.py starts it so.) Each fenced block whose
language is sh, bash, c, cpp, cmake or python runs, in the order of its
file, one file after the other in the same view; the result of each is one
JSON line on standard output.

The view: a network namespace of its own (only loopback, so the fixed ports
the documents use, 1883, 9001, 8080, are free), and writable overlays over
/etc, /usr/local, /var/lib and the source tree, so that what the blocks
install, write or delete is gone afterwards. It looks like a machine where
brelvane-mqttd's package is installed: the release build's programs are on
PATH, /etc/brelvane-mqttd holds the packaged configuration and an empty
credentials folder. The blocks run in the source tree's top folder, where
their paths (build/release/..., examples/...) start. The release build must
be build/release, as the documents name it (BV_BUILD_DIR elsewhere is
refused).

How each kind runs:
- sh, bash: the block as a bash script (errexit, pipefail), with the shell
  variables the file's earlier blocks set, as in one terminal; processes it
  leaves in the background are stopped afterwards.
- c, cpp: compiled against the build's header and library (warnings are
  errors) and run. A block without main() is a fragment: its function
  definitions stay at file scope and the rest becomes main()'s body. A
  program with main() is also saved as host.c, the file later blocks name.
- cmake: the block in a project with one program, my_app (a main.c that
  calls the library), configured against what earlier blocks installed; a
  block that adds the source tree with add_subdirectory() is configured
  only, the rest also built and run.
- python: with the binding of bindings/python and the build's library.

A comment on the line before the fence changes that:
  <!-- not run: REASON -->            the block is skipped, for the reason
  <!-- compiled, not run: REASON -->  a C or C++ block is only compiled
  <!-- run after: COMMAND -->         COMMAND is started first, as a server,
                                      and stopped after the block
  <!-- run: until stopped -->         each command of the block (or the
                                      program) is a server: started, given
                                      time to fail, then stopped with SIGTERM
  <!-- with: CODE -->                 C or C++ code put before a fragment
Several comments may stand on consecutive lines. Any other comment there is
an error, so that a mistyped marker does not pass unnoticed.
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "release"
RUNNABLE = {"sh", "bash", "c", "cpp", "cmake", "python"}
MARKERS = {"not run", "compiled, not run", "run after", "run", "with"}
FENCE = re.compile(r"^\s*```(\S*)\s*$")
COMMENT = re.compile(r"^\s*<!--\s*(.*?)\s*-->\s*$")
TIMEOUT = 300
# How long a server is given to fail before it counts as started.
SERVER_GRACE = 3.0
PATH = ":".join([str(BUILD / "daemon"), str(BUILD / "tools" / "passwd"), "/usr/local/sbin",
                 "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"])


class Block:
    def __init__(self, doc, line, lang, text, markers):
        self.doc, self.line, self.lang, self.text, self.markers = doc, line, lang, text, markers

    def where(self):
        return "%s:%d" % (self.doc, self.line)


def blocks(doc):
    """The runnable blocks of a Markdown file, with the markers before each."""
    lines = (ROOT / doc).read_text().splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and not FENCE.match(lines[j]):
            j += 1
        if m.group(1) in RUNNABLE:
            markers = {}
            k = start - 1
            while k >= 0 and COMMENT.match(lines[k]):
                key, _, value = COMMENT.match(lines[k]).group(1).partition(":")
                markers[key.strip()] = value.strip()
                k -= 1
            out.append(Block(doc, start + 1, m.group(1), "\n".join(lines[start + 1:j]) + "\n",
                             markers))
        i = j + 1
    return out


def environment():
    env = {k: v for k, v in os.environ.items()
           if k in ("HOME", "LANG", "LC_ALL", "TERM", "USER", "LOGNAME", "TMPDIR")}
    env.update(PATH=PATH, PYTHONPATH=str(ROOT / "bindings" / "python"),
               BRELVANE_MQTT_LIBRARY=str(BUILD / "libbrelvane-mqtt.so"))
    return env


def sh(command, **kw):
    return subprocess.run(["sh", "-c", command], check=True, capture_output=True, text=True,
                          timeout=60, **kw)


def make_view(scratch):
    """The network and the overlays (see the top of this file)."""
    sh("ip link set lo up")
    for i, folder in enumerate(["/etc", "/usr/local", "/var/lib", str(ROOT)]):
        upper, work = scratch / ("upper%d" % i), scratch / ("work%d" % i)
        upper.mkdir()
        work.mkdir()
        sh("mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
           % (folder, upper, work, folder))
    etc = Path("/etc/brelvane-mqttd")
    (etc / "credentials").mkdir(parents=True, exist_ok=True, mode=0o700)
    shutil.copy(ROOT / "daemon" / "dist" / "brelvane-mqttd.conf", etc / "brelvane-mqttd.conf")


class Server:
    """A command that runs until stopped, in a process group of its own."""

    def __init__(self, command, env):
        self.command = command
        self.proc = subprocess.Popen(["bash", "-c", command], cwd=ROOT, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.output = b""

    def _read(self):
        try:
            chunk = self.proc.stdout.read()
        except (BlockingIOError, ValueError):
            return
        if chunk:
            self.output += chunk

    def started(self):
        """Waits for its first line (or the grace time); False when it ended
        on its own with a failure before being stopped."""
        deadline = time.monotonic() + SERVER_GRACE
        while time.monotonic() < deadline and b"\n" not in self.output:
            self._read()
            if self.proc.poll() is not None:
                self._read()
                return self.proc.returncode == 0
            time.sleep(0.05)
        # A server that prints its line and then fails at once.
        time.sleep(0.2)
        return self.proc.poll() is None or self.proc.returncode == 0

    def stop(self):
        """SIGTERM to its group; True when it ended well (status 0, or
        ended by the signal)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._read()
        return self.proc.returncode in (0, -signal.SIGTERM)

    def text(self):
        return self.output.decode(errors="replace")


def run_script(path, env):
    """Runs a bash script in its own process group; stops what it left
    running in the background once the script itself has ended. The output
    goes to a file, which such a process cannot hold open."""
    log = path.with_suffix(".out")
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", "-eo", "pipefail", str(path)], cwd=ROOT, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            code = proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            code = 124
        try:
            os.killpg(proc.pid, signal.SIGKILL if code == 124 else signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait()
    text = log.read_bytes().decode(errors="replace")
    if code == 124:
        text += "\n(timed out after %d s)" % TIMEOUT
    return code, text


def commands(text):
    """The commands of a shell block: continued lines joined, comments and
    blank lines left out."""
    out, pending = [], ""
    for line in text.splitlines():
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        out.append(pending + line)
        pending = ""
    return out


def until_stopped(command_lines, env):
    """Each command as a server; returns (ok, output)."""
    output = ""
    for command in command_lines:
        server = Server(command, env)
        started = server.started()
        stopped = server.stop()
        output += "$ %s\n%s" % (command, server.text())
        if not (started and stopped):
            return False, output + "\n(exited %d)" % server.proc.returncode
    return True, output


def split_fragment(text):
    """A C or C++ fragment: (file-scope lines, main()'s body lines)."""
    scope, body, inside = [], [], False
    for line in text.splitlines():
        # A definition's first line ends in its opening brace.
        starts = re.match(r"^(static |const |struct |int |void |char |unsigned |bool |auto )",
                          line) and "(" in line and line.rstrip().endswith("{")
        if inside or starts or line.startswith("#include"):
            scope.append(line)
            if starts:
                inside = True
            if inside and line == "}":
                inside = False
        else:
            body.append("  " + line)
    return scope, body


def compile_and_run(block, scratch, env, save_as_host):
    cpp = block.lang == "cpp"
    text = block.text
    if re.search(r"\bmain\s*\(", text):
        source = text
        if save_as_host and not cpp:
            (ROOT / "host.c").write_text(text)
    else:
        scope, body = split_fragment(text)
        head = (["#include <cstddef>", "#include <span>", "#include <string>",
                 "#include <string_view>", "#include <brelvane_mqtt.hpp>"]
                if cpp else ["#include <stdio.h>", "#include <stdlib.h>", "#include <string.h>",
                             "#include <brelvane_mqtt.h>"])
        source = "\n".join(head + [block.markers.get("with", "")] + scope +
                           ["int main(void) {"] + body + ["  return 0;", "}"]) + "\n"
    src = scratch / ("snippet.cpp" if cpp else "snippet.c")
    src.write_text(source)
    program = scratch / "snippet"
    compiler = ["c++", "-std=c++20"] if cpp else ["cc", "-std=c11"]
    if source is not text:
        # A fragment shows a call; what it keeps in a variable the rest of a
        # real program would use.
        compiler += ["-Wno-unused-variable", "-Wno-unused-but-set-variable",
                     "-Wno-unused-function"]
    p = subprocess.run(compiler + ["-Wall", "-Wextra", "-Werror", "-Wno-unused-parameter",
                                   "-I", str(ROOT / "include"), str(src), "-o", str(program),
                                   "-L", str(BUILD), "-lbrelvane-mqtt", "-Wl,-rpath," + str(BUILD)],
                       capture_output=True, text=True, timeout=TIMEOUT)
    if p.returncode != 0:
        return False, "compiling failed:\n" + p.stdout + p.stderr + "\n" + source
    if "compiled, not run" in block.markers:
        return True, ""
    if block.markers.get("run") == "until stopped":
        return until_stopped([shlex.quote(str(program))], env)
    p = subprocess.run([str(program)], cwd=ROOT, env=env, capture_output=True, text=True,
                       timeout=TIMEOUT)
    return p.returncode == 0, p.stdout + p.stderr


def cmake_block(block, scratch, env):
    project = scratch / "cmake-project"
    project.mkdir()
    (project / "main.c").write_text(
        "#include <brelvane_mqtt.h>\nint main(void) { return mqtt_version()[0] == '\\0'; }\n")
    subtree = "add_subdirectory(" in block.text
    if subtree:
        (project / "brelvane-mqtt").symlink_to(ROOT)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(doc_snippet C CXX)\n"
        "add_executable(my_app main.c)\n" + block.text)
    build = project / "build"
    steps = [["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja"]]
    if not subtree:
        steps += [["cmake", "--build", str(build)], [str(build / "my_app")]]
    output = ""
    for step in steps:
        p = subprocess.run(step, cwd=ROOT, env=env, capture_output=True, text=True,
                           timeout=TIMEOUT)
        output += "$ %s\n%s%s" % (" ".join(step), p.stdout, p.stderr)
        if p.returncode != 0:
            return False, output
    return True, output


def with_variables(text, variables):
    """A shell block that starts with the variables the file's earlier blocks
    set and keeps those it sets for the later ones, as one terminal would."""
    return ('[ -f {v} ] && source {v}\n__before=$(compgen -v | sort)\n{text}\n'
            'for __name in $(comm -13 <(printf "%s\\n" "$__before") <(compgen -v | sort)); do\n'
            '  [[ $__name == __* ]] || declare -p "$__name"\n'
            'done >> {v}\n').format(v=shlex.quote(str(variables)), text=text)


def run_block(block, scratch, env, variables):
    """(status, output): status is ok, failed or skipped."""
    unknown = set(block.markers) - MARKERS
    if unknown:
        return "failed", "unknown marker %s (known: %s)" % (sorted(unknown), sorted(MARKERS))
    for key in ("not run", "compiled, not run"):
        if key in block.markers and not block.markers[key]:
            return "failed", "'%s' needs a reason" % key
    if "not run" in block.markers:
        return "skipped", block.markers["not run"]
    if "compiled, not run" in block.markers and block.lang not in ("c", "cpp"):
        return "failed", "'compiled, not run' is for C and C++ blocks"
    server = None
    if "run after" in block.markers:
        server = Server(block.markers["run after"], env)
        if not server.started():
            server.stop()
            return "failed", "the server did not start: %s\n%s" % (block.markers["run after"],
                                                                 server.text())
    try:
        if block.lang in ("sh", "bash"):
            if block.markers.get("run") == "until stopped":
                ok, output = until_stopped(commands(block.text), env)
            else:
                script = scratch / "snippet.sh"
                script.write_text(with_variables(block.text, variables))
                code, output = run_script(script, env)
                ok = code == 0
        elif block.lang in ("c", "cpp"):
            ok, output = compile_and_run(block, scratch, env, save_as_host=True)
        elif block.lang == "cmake":
            ok, output = cmake_block(block, scratch, env)
        else:
            p = subprocess.run([sys.executable, "-c", block.text], cwd=ROOT, env=env,
                               capture_output=True, text=True, timeout=TIMEOUT)
            ok, output = p.returncode == 0, p.stdout + p.stderr
    finally:
        if server is not None and not server.stop():
            output = "the server ended badly:\n%s\n%s" % (server.text(), output)
            ok = False
    return ("ok" if ok else "failed"), output


def main(docs):
    if (Path(os.environ.get("BV_BUILD_DIR", BUILD)).resolve() != BUILD
            or not (BUILD / "daemon" / "brelvane-mqttd").exists()):
        print(json.dumps({"where": "-", "status": "failed",
                          "output": "the documents name build/release: build it there"}))
        return
    scratch_root = Path(tempfile.mkdtemp(prefix="doc-snippets-"))
    try:
        make_view(scratch_root)
        env = environment()
        for doc in docs:
            variables = Path(tempfile.mkdtemp(dir=scratch_root)) / "variables"
            for block in blocks(doc):
                scratch = Path(tempfile.mkdtemp(dir=scratch_root))
                started = time.monotonic()
                status, output = run_block(block, scratch, env, variables)
                print(json.dumps({"where": block.where(), "lang": block.lang,
                                  "status": status, "seconds": round(time.monotonic() - started, 1),
                                  "output": output[-4000:]}), flush=True)
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
