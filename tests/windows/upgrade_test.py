#!/usr/bin/env python3
"""An upgrade from the earlier release on Windows, MSI to MSI, under Wine.

The earlier release's program, taken from its own MSI, moves one message
and is killed right after each change it makes in the spools, as inotify
reports them (under Wine a watcher cannot stop it at a system call: the
kill lands a moment after the change); a writer then adds a message, and
this build's program, taken from this build's MSI, runs over the same
spools. Every message must come out whole, once under its name, with
nothing of the earlier release left in either spool.

    upgrade_test.py <wine-run> <earlier spoolpacer.exe> <this spoolpacer.exe> <scratch>
"""
import ctypes
import os
import select
import signal
import struct
import subprocess
import sys
import time

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
CHANGES = IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE

libc = ctypes.CDLL(None, use_errno=True)


class Watch:
    """The changes made in some directories, one event each."""

    def __init__(self, directories):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        for directory in directories:
            libc.inotify_add_watch(self.fd, directory.encode(), CHANGES)

    def events(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found = []
        at = 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
            found.append((mask, name))
            at += 16 + length
        return found

    def close(self):
        os.close(self.fd)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def add_message(spool, name):
    with open(f"{spool}/in/{name}.eml", "wb") as body:
        body.write(f"body of {name}\r\n".encode())
    with open(f"{spool}/in/{name}.hdr.part", "wb") as header:
        header.write(f"Subject: {name}\r\n".encode())
    os.rename(f"{spool}/in/{name}.hdr.part", f"{spool}/in/{name}.hdr")
    age(spool, [f"{name}.hdr", f"{name}.eml"])


def age(spool, names):
    then = time.time() - 120
    for name in names:
        os.utime(f"{spool}/in/{name}", (then, then))


def start(wine_run, exe, spool):
    out = open(f"{spool}/run.out", "wb")
    err = open(f"{spool}/run.err", "ab")
    return subprocess.Popen(
        [wine_run, exe, f"i={windows_path(spool + '/in')}", f"o={windows_path(spool + '/out')}", "d=0"],
        stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)


def kill(process, exe):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    # Wine may run the program as a process of its own beside the starter.
    program = "^" + exe + " i="
    subprocess.run(["pkill", "-KILL", "-f", program], check=False)
    for _ in range(100):
        if subprocess.run(["pgrep", "-f", program], stdout=subprocess.DEVNULL).returncode != 0:
            return
        time.sleep(0.05)


def said_status(spool):
    with open(f"{spool}/run.out", "rb") as out:
        return b"Queue" in out.read()


def run_earlier(wine_run, exe, spool, kill_after):
    """Runs the earlier program until the change numbered kill_after (or,
    given None, until its status line); returns how many changes it made."""
    watch = Watch([f"{spool}/in", f"{spool}/out"])
    process = start(wine_run, exe, spool)
    seen = 0
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            for mask, name in watch.events(0.05):
                if name.startswith(".spoolpacer-keep-"):
                    continue
                seen += 1
                if kill_after is not None and seen >= kill_after:
                    return seen
            if said_status(spool):
                return seen
    finally:
        kill(process, exe)
        watch.close()
    return seen


def run_this(wine_run, exe, spool):
    process = start(wine_run, exe, spool)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not said_status(spool):
        time.sleep(0.05)
    # The moves of the cycle are done once its status line is out.
    kill(process, exe)


def main():
    wine_run, earlier, this, scratch = sys.argv[1:5]
    failed = 0
    passed = 0

    def check(what, ok):
        nonlocal failed, passed
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"FAILED: {what}")

    def fresh(name):
        spool = f"{scratch}/{name}"
        os.makedirs(f"{spool}/in")
        os.makedirs(f"{spool}/out")
        add_message(spool, "A")
        return spool

    counting = fresh("count")
    changes = run_earlier(wine_run, earlier, counting, None)
    check("the earlier release moves a message when not stopped",
          os.path.exists(f"{counting}/out/A.hdr") and os.path.exists(f"{counting}/out/A.eml"))
    check(f"its move makes changes to stop it after ({changes})", changes >= 5)

    waited = 0
    for k in range(1, changes + 1):
        spool = fresh(f"after-{k}")
        run_earlier(wine_run, earlier, spool, k)
        add_message(spool, "B")
        open(f"{spool}/run.err", "wb").close()
        run_this(wine_run, this, spool)
        if any(name.endswith(".hdr") for name in os.listdir(f"{spool}/in")):
            # Waiting a cycle: the minute until the next one passes for the
            # files, and it runs.
            age(spool, [n for n in os.listdir(f"{spool}/in") if not n.startswith(".spoolpacer-keep-")])
            run_this(wine_run, this, spool)
            waited += 1
        for name in ("A", "B"):
            for suffix, text in ((".hdr", f"Subject: {name}\r\n"), (".eml", f"body of {name}\r\n")):
                path = f"{spool}/out/{name}{suffix}"
                got = open(path, "rb").read().decode(errors="replace") if os.path.exists(path) else None
                check(f"killed after change {k}: {name}{suffix} is published whole", got == text)
        left_in = [n for n in os.listdir(f"{spool}/in") if not n.startswith(".spoolpacer-keep-")]
        left_out = [n for n in os.listdir(f"{spool}/out")
                    if n not in ("A.hdr", "A.eml", "B.hdr", "B.eml")
                    and not n.startswith(".spoolpacer-keep-")]
        check(f"killed after change {k}: nothing is left in the input {left_in}", not left_in)
        check(f"killed after change {k}: nothing is left in the output {left_out}", not left_out)
        said = open(f"{spool}/run.err", "rb").read().decode(errors="replace").strip()
        if said:
            print(f"killed after change {k}, this release said: {said}")

    print(f"figure: windows upgrade: the earlier release killed after each of {changes} changes; "
          f"{waited} waited a cycle")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
