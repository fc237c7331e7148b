"""A network namespace of a test's own, for brokers that must listen on the
ports a configuration names (1883 and the like) on a machine where other
brokers and tests may hold them.

The namespace has its own loopback interface and nothing else. It is held by
a sleeping process started with `unshare --net`; programs join it with
`nsenter --net=/proc/PID/ns/net` (Netns.cmd). Both come with util-linux and
need root (CAP_SYS_ADMIN); without them the test fails and says so.
"""
import os
import subprocess
import time


class Netns:
    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stderr=subprocess.PIPE)
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        path = "/proc/%d/ns/net" % self.holder.pid
        while True:
            if self.holder.poll() is not None:
                raise AssertionError("unshare --net failed (root is needed): %s"
                                     % self.holder.stderr.read().decode(errors="replace"))
            try:
                if os.readlink(path) != ours:
                    break
            except OSError:
                pass
            assert time.monotonic() < deadline, "the network namespace did not appear"
            time.sleep(0.01)
        self.prefix = ["nsenter", "--net=" + path, "--"]
        subprocess.run(self.cmd(["ip", "link", "set", "lo", "up"]), check=True, timeout=10)

    def cmd(self, args):
        """args run inside the namespace."""
        return self.prefix + [str(a) for a in args]

    def run(self, args, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 30)
        return subprocess.run(self.cmd(args), **kw)

    def close(self):
        self.holder.kill()
        self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
