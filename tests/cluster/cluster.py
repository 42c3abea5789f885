"""A cluster on one machine: a GlusterFS server and hosts that mount it.

The server (glusterd and one volume, its brick a local directory) runs in
network, mount and pid namespaces of its own, with a bridge on a private
network. Each host is network, UTS, mount and pid namespaces of its own: its
own address on that network, its own host name, its own FUSE mount of the
volume (at the same path on every host, as on real machines), and its own
processes, which no other host sees. Killing a host kills every process in
it, the file system's client among them; cutting it takes its link to the
bridge down.

Everything runs as root; nothing is left behind by stop(). Only the private
addresses inside the namespaces are used.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import time

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In the child before its exec: killed when the test process dies,
    however it dies (ctest's timeout, an interrupt), so that nothing it
    started outlives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def missing_requirements():
    """Why a cluster cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (namespaces, mounts and glusterd)"
    if not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse for the hosts' mounts of the volume"
    for tool in ("glusterd", "gluster", "ip", "nsenter", "unshare", "mount.glusterfs"):
        if shutil.which(tool) is None and not os.path.exists(f"/sbin/{tool}"):
            return f"needs {tool} (scripts/install-deps installs it)"
    return None


def run(command, check=True, **kwargs):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except OSError:
        return []


def _remove_orphaned_namespaces():
    """Network namespaces a killed test left (their processes died with it,
    their names stay): sp<pid>s and sp<pid>h<n>, where no test of that pid
    runs any more."""
    running = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if b"cluster_test.py" in cmdline.read():
                        running.add(int(entry) % 100000)
            except OSError:
                pass
    for name in run(["ip", "netns", "list"], check=False).stdout.split():
        found = re.fullmatch(r"sp(\d+)(s|h\d+)", name)
        if found and int(found.group(1)) not in running:
            run(["ip", "netns", "del", name], check=False)


class Namespaces:
    """A process started in namespaces of its own, and entered by others."""

    def __init__(self, netns, hostname, script, log):
        self.log = open(log, "a")
        # unshare forks: its child is the first process of the new pid
        # namespace, and the one whose namespaces others enter. Both die
        # with the test: unshare by the parent-death signal set here (kept
        # across `ip netns exec`'s exec), the child by --kill-child, and
        # with it every process of its namespace.
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", netns, "unshare", "--mount", "--uts", "--pid", "--fork",
             "--kill-child", "--mount-proc", "--propagation", "private", "sh", "-c",
             f"hostname {hostname} && {script}"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=_die_with_parent)
        self.pid = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.pid is None:
            found = children(self.process.pid)
            if found:
                self.pid = found[0]
            else:
                time.sleep(0.02)
        if self.pid is None:
            raise RuntimeError(f"{hostname} did not start")

    def enter(self):
        return ["nsenter", "--target", str(self.pid), "--mount", "--uts", "--net", "--pid", "--"]

    def alive(self):
        return self.process.poll() is None

    def kill(self):
        # The first process of a pid namespace takes all the others with it.
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()


class Host:
    def __init__(self, cluster, number):
        self.cluster = cluster
        self.number = number
        self.name = f"host{number}"
        self.netns = f"{cluster.prefix}h{number}"
        self.link = f"{cluster.prefix}l{number}"  # its end on the bridge
        self.address = f"10.231.{cluster.subnet}.{10 + number}"
        # Its journal's socket, which the test listens on (see
        # cluster_test.Trail): every process of the host reaches it at
        # /run/systemd/journal/socket, as it would reach journald.
        self.journal = os.path.join(cluster.scratch, f"{self.name}-journal")
        os.makedirs(self.journal, exist_ok=True)
        self.boot = None
        run(["ip", "netns", "add", self.netns])
        run(["ip", "link", "add", self.link, "type", "veth", "peer", "name", "eth0",
             "netns", self.netns])
        run(["ip", "link", "set", self.link, "netns", cluster.server_netns])
        run(["ip", "-n", cluster.server_netns, "link", "set", self.link, "master", "br0", "up"])
        run(["ip", "-n", self.netns, "addr", "add", f"{self.address}/24", "dev", "eth0"])
        run(["ip", "-n", self.netns, "link", "set", "eth0", "up"])
        run(["ip", "-n", self.netns, "link", "set", "lo", "up"])

    def start(self):
        """Boots the host: its processes, its mount of the volume."""
        mount = self.cluster.mount
        script = (f"mkdir -p /run/systemd/journal && "
                  f"mount --bind {self.journal} /run/systemd/journal && "
                  f"mount -t glusterfs -o log-file={self.cluster.scratch}/{self.name}-client.log "
                  f"{self.cluster.server_address}:/{self.cluster.volume} {mount} && "
                  f"touch {self.cluster.scratch}/{self.name}.up && exec sleep infinity")
        marker = f"{self.cluster.scratch}/{self.name}.up"
        if os.path.exists(marker):
            os.remove(marker)
        self.boot = Namespaces(self.netns, self.name, script,
                               f"{self.cluster.scratch}/{self.name}.log")
        deadline = time.monotonic() + 30
        while not os.path.exists(marker):
            if time.monotonic() > deadline or not self.boot.alive():
                raise RuntimeError(f"{self.name} could not mount the volume; see "
                                   f"{self.cluster.scratch}/{self.name}.log")
            time.sleep(0.05)

    def up(self):
        return self.boot is not None and self.boot.alive()

    def popen(self, command, **kwargs):
        """A process of this host's own."""
        return subprocess.Popen(self.boot.enter() + command, **kwargs)

    def sh(self, script, check=True):
        return run(self.boot.enter() + ["sh", "-c", script], check=check)

    def kill(self):
        """The host dies at once, every process of it, mid-step."""
        if self.boot is not None:
            self.boot.kill()
            self.boot = None

    def freeze_client(self, frozen):
        """Stops (or lets go on) the host's file-system client: its
        connection to the server lives on, and with it its locks, while
        every file operation of the host hangs."""
        self.sh(f"pkill -{'STOP' if frozen else 'CONT'} -x glusterfs")

    def cut(self):
        run(["ip", "-n", self.cluster.server_netns, "link", "set", self.link, "down"])

    def reconnect(self):
        run(["ip", "-n", self.cluster.server_netns, "link", "set", self.link, "up"])


class Cluster:
    def __init__(self, scratch, hosts, ping_timeout=5):
        self.scratch = scratch
        self.prefix = f"sp{os.getpid() % 100000}"
        self.subnet = os.getpid() % 200 + 20
        self.server_netns = f"{self.prefix}s"
        self.server_address = f"10.231.{self.subnet}.1"
        self.volume = "spool"
        self.brick = os.path.join(scratch, "brick")
        self.mount = os.path.join(scratch, "volume")  # on every host
        self.server = None
        self.hosts = []
        self.ping_timeout = ping_timeout
        os.makedirs(self.brick)
        os.makedirs(self.mount)
        _remove_orphaned_namespaces()
        try:
            self._start_server(ping_timeout)
            for number in range(1, hosts + 1):
                self.hosts.append(Host(self, number))
            for host in self.hosts:
                host.start()
        except BaseException:
            self.stop()
            raise

    def _start_server(self, ping_timeout):
        run(["ip", "netns", "add", self.server_netns])
        run(["ip", "-n", self.server_netns, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.server_netns, "addr", "add", f"{self.server_address}/24",
             "dev", "br0"])
        run(["ip", "-n", self.server_netns, "link", "set", "br0", "up"])
        run(["ip", "-n", self.server_netns, "link", "set", "lo", "up"])
        # Its state, logs and sockets on memory of its own: nothing of a
        # glusterd the machine or another test's cluster runs is touched
        # (glusterd's socket is /run/glusterd.socket), nor anything left.
        private = " && ".join(f"mkdir -p {d} && mount -t tmpfs tmpfs {d}" for d in
                              ("/var/lib/glusterd", "/var/log/glusterfs", "/run"))
        private += " && mkdir -p /run/gluster"
        self.server = Namespaces(self.server_netns, "server",
                                 f"{private} && exec glusterd -N --log-level WARNING",
                                 os.path.join(self.scratch, "server.log"))
        deadline = time.monotonic() + 30
        while self.gluster("volume", "list", check=False).returncode != 0:
            if time.monotonic() > deadline or not self.server.alive():
                raise RuntimeError("glusterd did not start; see server.log")
            time.sleep(0.2)
        self.gluster("volume", "create", self.volume, f"{self.server_address}:{self.brick}",
                     "force")
        # How long a host waits for a server that stopped answering, and the
        # server for a host, before it gives that host's locks to others
        # (42 s each by default).
        for option, value in (("network.ping-timeout", ping_timeout),
                              ("server.tcp-user-timeout", ping_timeout),
                              ("server.keepalive-time", 2), ("server.keepalive-interval", 1),
                              ("server.keepalive-count", 3)):
            self.gluster("volume", "set", self.volume, option, str(value))
        self.gluster("volume", "start", self.volume)

    def gluster(self, *arguments, check=True):
        return run(self.server.enter() + ["gluster", "--mode=script", *arguments], check=check)

    def stop(self):
        for host in self.hosts:
            host.kill()
        if self.server is not None:
            self.server.kill()
            self.server = None
        for host in self.hosts:
            run(["ip", "netns", "del", host.netns], check=False)
        run(["ip", "netns", "del", self.server_netns], check=False)
