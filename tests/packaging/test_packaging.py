"""The installed files and the Debian packages as their users meet them.

A release build is installed into a temporary prefix, which is then moved
(everything installed must find its files relative to itself). The examples
are built against the moved prefix with CMake and with pkg-config, shared and
static, and run: each takes a burst of messages from mosquitto_pub as events
(see run_host); the Python example runs over the binding.

The Debian packages are built with cmake/build-debs.sh, checked for their
control fields and files and with lintian, installed with dpkg into an empty
root, and used there: the service's command line (the unit's ExecStart, with
the packaged configuration) serves mosquitto_pub and mosquitto_sub, reloads
on SIGHUP and stops on SIGTERM; the C example builds against the -dev
package, and the Python example runs over the packaged binding.

BV_BUILD_DIR names the build to install (default build/release).
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
VERSION = re.search(r"project\(brelvane-mqtt VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
TIMEOUT = 120

# Everything `cmake --install` puts in place, and nothing else; {lib} is the
# library folder, lib/x86_64-linux-gnu on Debian.
INSTALLED = {
    "bin/brelvane-mqttd",
    "bin/brelvane-passwd",
    "include/brelvane_mqtt.h",
    "include/brelvane_mqtt.hpp",
    "{lib}/libbrelvane-mqtt.a",
    "{lib}/libbrelvane-mqtt.so",
    "{lib}/libbrelvane-mqtt.so.1",
    "{lib}/libbrelvane-mqtt.so.%s" % VERSION,
    "{lib}/pkgconfig/brelvane-mqtt.pc",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-config.cmake",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-config-version.cmake",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-targets.cmake",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-targets-{config}.cmake",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-static-targets.cmake",
    "{lib}/cmake/brelvane-mqtt/brelvane-mqtt-static-targets-{config}.cmake",
    "share/man/man8/brelvane-mqttd.8",
    "share/man/man1/brelvane-passwd.1",
    "share/doc/brelvane-mqtt/LICENSE",
    "share/doc/brelvane-mqtt/THIRD-PARTY.md",
}


def build_dir():
    d = Path(os.environ.get("BV_BUILD_DIR", ROOT / "build" / "release"))
    if not (d / "CMakeCache.txt").exists() or not (d / "daemon" / "brelvane-mqttd").exists():
        pytest.fail("%s is not a configured and built release tree; set BV_BUILD_DIR" % d)
    return d


def cache_value(name):
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return re.search(r"^%s:\w+=(.*)$" % name, cache, re.M).group(1)


def libdir():
    return cache_value("CMAKE_INSTALL_LIBDIR")


def installed_files():
    """INSTALLED with the library folder and build type of the build under test."""
    config = cache_value("CMAKE_BUILD_TYPE").lower()
    return {p.format(lib=libdir(), config=config or "noconfig") for p in INSTALLED}


def run(cmd, **kwargs):
    """Runs a command; on failure the assertion shows its output."""
    p = subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                       timeout=TIMEOUT, **kwargs)
    assert p.returncode == 0, "%s failed (%d):\n%s\n%s" % (
        " ".join(map(str, cmd)), p.returncode, p.stdout[-3000:], p.stderr[-3000:])
    return p.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


BURST = 100000
BURST_LINE = re.compile(r"^received (\d+) of (\d+) messages, dropped (\d+), (\d+) in order$", re.M)


def run_host(cmd, count=BURST, slow=False, env=None):
    """Runs an example host: it listens on 127.0.0.1 on a port of its own
    choosing, has mosquitto_pub publish `count` messages to it and takes
    them as events. Every message must arrive in order; in slow mode the
    host lags on purpose, and the messages it received plus those the
    library reports dropped must be all of them. Either way it lists the
    sender among the connected clients and sees it disconnect."""
    args = [str(c) for c in cmd] + ["--count", str(count)] + (["--slow"] if slow else [])
    p = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert p.returncode == 0, "%s exited %d:\n%s\n%s" % (
        " ".join(args), p.returncode, p.stdout[-3000:], p.stderr[-3000:])
    out = p.stdout
    assert re.search(r"listening on 127\.0\.0\.1:[1-9][0-9]*$", out, re.M), out
    received, total, dropped, in_order = map(int, BURST_LINE.search(out).groups())
    assert total == count
    if slow:
        assert dropped > 0 and received + dropped == count, out
    else:
        assert (received, dropped, in_order) == (count, 0, count), out
    assert re.search(r"^clients?: .*burst-sender", out, re.M), out
    assert "burst-sender disconnected (clean)" in out, out
    return out


def cmake_build(source, build, prefix, *options):
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=%s" % prefix,
         "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror",
         "-DCMAKE_CXX_FLAGS=-Wall -Wextra -pedantic -Werror", *options])
    run(["cmake", "--build", build])
    # The package came from this prefix, not from a copy installed elsewhere.
    cache = (Path(build) / "CMakeCache.txt").read_text()
    assert "brelvane-mqtt_DIR:PATH=%s/%s/cmake/brelvane-mqtt" % (prefix, libdir()) in cache


def needed(binary):
    return [line.split("[")[1].rstrip("]") for line in run(["readelf", "-d", binary]).splitlines()
            if "(NEEDED)" in line]


def with_env(**extra):
    env = dict(os.environ)
    env.pop("BRELVANE_MQTT_LIBRARY", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The release build installed into a temporary prefix, then moved."""
    base = tmp_path_factory.mktemp("install")
    run(["cmake", "--install", build_dir(), "--prefix", base / "staged"])
    moved = base / "moved"
    (base / "staged").rename(moved)
    return moved


def test_install_tree(prefix):
    files = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()}
    assert files == installed_files()
    # Debian's multiarch folder, where its loader and its packages look.
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    assert libdir() == "lib/" + multiarch
    lib = prefix / libdir()
    assert os.readlink(lib / "libbrelvane-mqtt.so") == "libbrelvane-mqtt.so.1"
    assert os.readlink(lib / "libbrelvane-mqtt.so.1") == "libbrelvane-mqtt.so.%s" % VERSION
    assert "Library soname: [libbrelvane-mqtt.so.1]" in run(["readelf", "-d", lib / "libbrelvane-mqtt.so"])
    # The host program finds the library of its own prefix.
    assert VERSION in run([prefix / "bin" / "brelvane-mqttd", "--version"])

    env = with_env(PKG_CONFIG_PATH=lib / "pkgconfig")
    assert run(["pkg-config", "--modversion", "brelvane-mqtt"], env=env).strip() == VERSION
    cflags = run(["pkg-config", "--cflags", "brelvane-mqtt"], env=env).split()
    assert [Path(f[2:]).resolve() for f in cflags] == [prefix / "include"]
    static_libs = run(["pkg-config", "--static", "--libs", "brelvane-mqtt"], env=env).split()
    assert static_libs[1:] == ["-lbrelvane-mqtt", "-lz", "-lssl", "-lcrypto", "-pthread",
                               "-lstdc++", "-lm"]


def test_c_host_with_cmake(prefix, tmp_path):
    build = tmp_path / "build"
    cmake_build(EXAMPLES / "c_host", build, prefix)
    assert "libbrelvane-mqtt.so.1" in needed(build / "c_host")
    run_host([build / "c_host"])
    run_host([build / "c_host"], slow=True)

    # The same project against the static archive: nothing of the library
    # is loaded at run time.
    cmake_build(EXAMPLES / "c_host", build, prefix, "-DBRELVANE_MQTT_STATIC=ON")
    assert not any(n.startswith("libbrelvane") for n in needed(build / "c_host"))
    run_host([build / "c_host"], count=1000)


def test_c_host_with_pkg_config(prefix, tmp_path):
    source = tmp_path / "c_host"
    shutil.copytree(EXAMPLES / "c_host", source)
    env = with_env(PKG_CONFIG_PATH=prefix / libdir() / "pkgconfig")
    run(["make", "-C", source, "CFLAGS=-Wall -Wextra -pedantic -Werror"], env=env)
    run_host([source / "c_host"], count=1000, env=with_env(LD_LIBRARY_PATH=prefix / libdir()))

    run(["make", "-C", source, "clean"], env=env)
    run(["make", "-C", source, "STATIC=1", "CFLAGS=-Wall -Wextra -pedantic -Werror"], env=env)
    assert not any(n.startswith("libbrelvane") for n in needed(source / "c_host"))
    run_host([source / "c_host"], count=1000, env=with_env())


def test_cpp_host(prefix, tmp_path):
    cmake_build(EXAMPLES / "cpp_host", tmp_path / "build", prefix)
    run_host([tmp_path / "build" / "cpp_host"])
    run_host([tmp_path / "build" / "cpp_host"], slow=True)


def test_python_host(prefix):
    # The binding finds the library through the loader's search path.
    env = with_env(PYTHONPATH=ROOT / "bindings" / "python", LD_LIBRARY_PATH=prefix / libdir())
    run_host([sys.executable, EXAMPLES / "python_host" / "host.py"], env=env)
    run_host([sys.executable, EXAMPLES / "python_host" / "host.py"], slow=True, env=env)


# ---- Debian packages ------------------------------------------------------------------

PACKAGES = {  # package -> (Architecture is "all", Section)
    "libbrelvane-mqtt1": (False, "libs"),
    "libbrelvane-mqtt-dev": (False, "libdevel"),
    "brelvane-mqttd": (False, "net"),
    "python3-brelvane-mqtt": (True, "python"),
}
UNIT = "lib/systemd/system/brelvane-mqttd.service"
CONF = "etc/brelvane-mqttd/brelvane-mqttd.conf"


def deb_name(package, debs):
    arch = "all" if PACKAGES[package][0] else run(["dpkg", "--print-architecture"]).strip()
    return debs / ("%s_%s_%s.deb" % (package, VERSION, arch))


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("debs")
    run(["bash", ROOT / "cmake" / "build-debs.sh", build_dir(), out])
    assert sorted(p.name for p in out.iterdir()) == sorted(deb_name(p, out).name for p in PACKAGES)
    return out


def deb_files(deb):
    """Path -> (mode string, link target or None) of every entry but folders."""
    files = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split(None, 5)
        if parts[0].startswith("d"):
            continue
        name, _, target = parts[5].partition(" -> ")
        files[name.lstrip(".").lstrip("/")] = (parts[0], parts[1], target or None)
    return files


def control_file(deb, name, tmp_path):
    where = tmp_path / ("control-" + deb.name)
    if not where.exists():
        run(["dpkg-deb", "-e", deb, where])
    path = where / name
    return path.read_text() if path.exists() else None


def test_package_fields_and_files(debs, tmp_path):
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    lib = "usr/lib/%s/" % multiarch
    expected = {
        "libbrelvane-mqtt1": {lib + "libbrelvane-mqtt.so.1", lib + "libbrelvane-mqtt.so.%s" % VERSION},
        "libbrelvane-mqtt-dev": {
            "usr/include/brelvane_mqtt.h", "usr/include/brelvane_mqtt.hpp", lib + "libbrelvane-mqtt.a", lib + "libbrelvane-mqtt.so",
            lib + "pkgconfig/brelvane-mqtt.pc"} | {
            "usr/" + p for p in installed_files() if "/cmake/" in p},
        "brelvane-mqttd": {"usr/bin/brelvane-mqttd", "usr/share/man/man8/brelvane-mqttd.8.gz",
                           "usr/bin/brelvane-passwd", "usr/share/man/man1/brelvane-passwd.1.gz",
                           UNIT, CONF},
        "python3-brelvane-mqtt": {
            "usr/lib/python3/dist-packages/brelvane_mqtt/__init__.py",
            "usr/lib/python3/dist-packages/brelvane_mqtt/_config.py",
            "usr/lib/python3/dist-packages/brelvane_mqtt/_events.py",
            "usr/lib/python3/dist-packages/brelvane_mqtt/py.typed",
            "usr/lib/python3/dist-packages/brelvane_mqtt-%s.dist-info/METADATA" % VERSION,
            "usr/lib/python3/dist-packages/brelvane_mqtt-%s.dist-info/INSTALLER" % VERSION},
    }
    for package, (arch_all, section) in PACKAGES.items():
        deb = deb_name(package, debs)
        fields = {name: run(["dpkg-deb", "-f", deb, name]).strip()
                  for name in ["Package", "Version", "Architecture", "Maintainer", "Section",
                               "Depends", "Description", "Multi-Arch"]}
        assert (fields["Package"], fields["Version"], fields["Section"]) == (
            package, VERSION, section)
        assert "<" in fields["Maintainer"] and fields["Description"]
        files = deb_files(deb)
        doc = "usr/share/doc/%s/" % package
        assert set(files) == expected[package] | {doc + "copyright", doc + "changelog.gz"}, package
        # Owned by root, and no file is executable but the program.
        assert {f[1] for f in files.values()} == {"root/root"}
        for path, (mode, _, target) in files.items():
            if target is None:
                assert mode == ("-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"), path
        md5sums = control_file(deb, "md5sums", tmp_path)
        assert {line.split()[1] for line in md5sums.splitlines()} == {
            p for p, f in files.items() if f[2] is None}

    depends = lambda p: run(["dpkg-deb", "-f", deb_name(p, debs), "Depends"])  # noqa: E731
    assert {"libc6", "zlib1g", "libssl3", "libstdc++6"} <= {d.split()[0] for d in depends("libbrelvane-mqtt1").split(", ")}
    assert "libbrelvane-mqtt1 (= %s)" % VERSION in depends("brelvane-mqttd")
    assert "libbrelvane-mqtt1 (= %s)" % VERSION in depends("libbrelvane-mqtt-dev")
    assert "python3:any" in depends("python3-brelvane-mqtt")

    # Other packages depend on the library through shlibs and symbols; the
    # loader's cache is refreshed by the trigger, not by scripts.
    lib_deb = deb_name("libbrelvane-mqtt1", debs)
    assert control_file(lib_deb, "shlibs", tmp_path).split() == [
        "libbrelvane-mqtt", "1", "libbrelvane-mqtt1", "(>=", "%s)" % VERSION]
    assert control_file(lib_deb, "triggers", tmp_path) == "activate-noawait ldconfig\n"
    symbols = control_file(lib_deb, "symbols", tmp_path)
    assert len(re.findall(r"^ mqtt_\w+@Base %s$" % re.escape(VERSION), symbols, re.M)) == 17
    daemon_deb = deb_name("brelvane-mqttd", debs)
    assert control_file(daemon_deb, "conffiles", tmp_path) == "/%s\n" % CONF
    # The installed program carries no search path of its own.
    root = tmp_path / "x"
    run(["dpkg-deb", "-x", daemon_deb, root])
    for program in ("brelvane-mqttd", "brelvane-passwd"):
        assert "RPATH" not in run(["readelf", "-d", root / "usr/bin" / program])
        assert "RUNPATH" not in run(["readelf", "-d", root / "usr/bin" / program])
    # The password tool links the library's code in and needs none of it at
    # run time.
    assert not any(n.startswith("libbrelvane") for n in needed(root / "usr/bin/brelvane-passwd"))
    copyright = (root / "usr/share/doc/brelvane-mqttd/copyright").read_text()
    assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    for third_party in ("RapidJSON", "zlib", "OpenSSL", "cpp-httplib"):
        assert third_party in copyright


def test_service_unit_is_sandboxed(debs, tmp_path):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", deb_name("brelvane-mqttd", debs), root])
    unit = (root / UNIT).read_text()
    settings = dict(line.split("=", 1) for line in unit.splitlines() if "=" in line
                    and not line.startswith("#"))
    assert settings["ExecStart"] == "/usr/bin/brelvane-mqttd --config /%s" % CONF
    assert settings["ExecReload"] == "/bin/kill -HUP $MAINPID"
    for key, value in [("DynamicUser", "yes"), ("StateDirectory", "brelvane-mqttd"),
                       ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                       ("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"),
                       ("CapabilityBoundingSet", ""), ("Type", "notify"),
                       ("NotifyAccess", "main"), ("WatchdogSec", "30s")]:
        assert settings.get(key) == value, key
    # Each secret is a credential with a blank stand-in for a file that is
    # not there, so a missing one does not stop the start.
    for name in ("tls-key", "password-file", "users", "http-token"):
        assert "\nLoadCredential=%s:/etc/brelvane-mqttd/credentials/%s\n" % (name, name) in unit
        assert "\nSetCredential=%s:\\n\n" % name in unit
    # systemd knows every setting, the commands and the manual page it names
    # (the package's files laid over the machine's for the check), and rates
    # the sandbox as tight ("OK", exposure below 2 of 10).
    if shutil.which("systemd-analyze") is None:
        pytest.fail("systemd-analyze is missing: run scripts/setup.sh")
    p = subprocess.run(
        ["unshare", "--mount", "sh", "-c",
         'for d in usr/bin usr/share/man; do '
         'mount -t overlay overlay -o lowerdir="$0/$d:/$d" "/$d" || exit 99; done; '
         'exec systemd-analyze verify "$0/%s"' % UNIT, root],
        capture_output=True, text=True, timeout=TIMEOUT)
    assert p.returncode == 0 and p.stdout + p.stderr == "", p.stdout + p.stderr
    p = subprocess.run(["systemd-analyze", "security", "--offline=true", root / UNIT],
                       capture_output=True, text=True, timeout=TIMEOUT)
    exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", p.stdout)
    assert exposure and float(exposure.group(1)) < 2.0, p.stdout[-2000:] + p.stderr
    # The packaged settings keep state where the unit lets the service write.
    conf = (root / CONF).read_text()
    assert re.search(r"^storage = /var/lib/brelvane-mqttd$", conf, re.M)


def test_lintian_finds_no_errors_or_warnings(debs):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is missing: run scripts/setup.sh")
    p = subprocess.run(["lintian", "--fail-on", "error,warning", *sorted(debs.iterdir())],
                       capture_output=True, text=True, timeout=600)
    tags = [line for line in p.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert p.returncode == 0 and tags == [], p.stdout + p.stderr


@pytest.fixture(scope="module")
def installed_root(debs, tmp_path_factory):
    """The four packages installed with dpkg into an empty root.

    The maintainer scripts run outside the root (there is no shell inside);
    they see DPKG_ROOT and leave the running system's services alone. The
    dependencies from Debian are the host's own."""
    root = tmp_path_factory.mktemp("root")
    admin = root / "var/lib/dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    (admin / "status").write_text("")
    (admin / "available").write_text("")
    run(["dpkg", "--root", root, "--force-script-chrootless", "--force-depends",
         "--force-not-root", "--log", root / "dpkg.log", "-i", *sorted(debs.iterdir())])
    # The secrets' folder the package makes, root's alone.
    assert (root / "etc/brelvane-mqttd/credentials").stat().st_mode & 0o7777 == 0o700
    listed = run(["dpkg-query", "--root", root, "-W", "-f", "${Package} ${Status}\\n"])
    assert sorted(listed.splitlines()) == sorted(
        "%s install ok installed" % p for p in PACKAGES)
    return root


def service_command(root, *extra):
    """The unit's ExecStart, its absolute paths taken inside root."""
    unit = (root / UNIT).read_text()
    line = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    words = [str(root) + w if w.startswith("/") else w for w in shlex.split(line)]
    return words + list(extra)


def test_installed_service_serves_mosquitto_clients(installed_root, tmp_path):
    root = installed_root
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    env = with_env(LD_LIBRARY_PATH=root / "usr/lib" / multiarch)
    state = root / "var/lib/brelvane-mqttd"  # what StateDirectory= makes
    state.mkdir(parents=True, exist_ok=True)
    for _ in range(5):
        port = free_port()
        # Command-line options win over the packaged file: a free port, no
        # WebSocket listener, the state folder inside the root.
        cmd = service_command(root, "-p", str(port), "--ws-port", "0", "--storage", state)
        daemon = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = daemon.stdout.readline()
        if banner:
            break
        daemon.wait(TIMEOUT)
        assert "Cannot listen on 127.0.0.1:%d (tcp): Address already in use" % port \
            in daemon.stderr.read()
    try:
        # Without credentials the packaged service listens on loopback only.
        assert banner.startswith("brelvane-mqttd %s: MQTT on tcp://127.0.0.1:%d" % (VERSION, port))
        mosq = ["-h", "127.0.0.1", "-p", str(port), "-t", "house/door"]
        run(["mosquitto_pub", *mosq, "-r", "-q", "1", "-m", "closed"])
        got = run(["mosquitto_sub", *mosq, "-C", "1", "-W", "10"])
        assert got == "closed\n"
        # ExecReload: the file and the command line are read again.
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(daemon.stdout), daemon=True)
        reader.start()
        daemon.send_signal(signal.SIGHUP)
        reloaded = "configuration reloaded from %s/%s" % (root, CONF)
        deadline = time.monotonic() + 10
        while not any(reloaded in line for line in lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(TIMEOUT)
        reader.join(TIMEOUT)
        out, err = "".join(lines), daemon.stderr.read()
        assert reloaded in out
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
    assert daemon.returncode == 0, err
    assert "state saved in '%s'" % state in out
    assert '"topic":"house/door"' in (state / "retained.json").read_text()


def test_installed_binding_and_development_files(installed_root, tmp_path):
    root = installed_root
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
    lib = root / "usr/lib" / multiarch
    # The binding where Debian's python3 looks, and known to importlib by
    # its distribution name.
    site = root / "usr/lib/python3/dist-packages"
    env = with_env(PYTHONPATH=site, LD_LIBRARY_PATH=lib)
    run_host([sys.executable, EXAMPLES / "python_host" / "host.py"], count=1000, env=env)
    assert run([sys.executable, "-c", "import importlib.metadata as m; "
                "print(m.version('brelvane-mqtt'))"], env=env).strip() == VERSION

    # The packaged password tool makes a file the packaged program reads.
    passwd = tmp_path / "passwd"
    run([root / "usr/bin/brelvane-passwd", "-c", "-b", passwd, "alice", "secret"])
    assert passwd.read_text().startswith("alice:$7$101$")

    # A pkg-config build of the C example against the packaged files.
    source = tmp_path / "c_host"
    shutil.copytree(EXAMPLES / "c_host", source)
    run(["make", "-C", source], env=with_env(PKG_CONFIG_PATH=lib / "pkgconfig"))
    run_host([source / "c_host"], count=1000, env=with_env(LD_LIBRARY_PATH=lib))
