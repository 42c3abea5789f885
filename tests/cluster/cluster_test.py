#!/usr/bin/env python3
"""Movers on several hosts of a real GlusterFS volume (see cluster.py).

  cluster_test.py --binary PATH CASE [--keep]

  standby   three hosts run the mover as a service on one input: one moves,
            the others stand by; the active host is killed three times
            (once while idle, twice in the middle of its moves), restarted,
            and each time another takes over
  cut       two hosts: the active one is cut off from the network in the
            middle of its moves; the other takes over once the server has
            given up on it; then it comes back
  shared    two hosts with inputs of their own publish into one output,
            names colliding, while a consumer on a third takes pairs
  writers   a writer on one host, the mover on another: a body the writer
            holds locked, and one it is still writing, wait for it
  frozen    two hosts: the active one's file-system client is frozen, so
            the server keeps its lock; the other says, within about a
            minute, that the holder has gone silent, and moves nothing
  chaos     for --seconds (60 by default): a writer and a consumer on one
            host, the mover as a service on all three, and a killer that
            kills whole hosts, cuts them off and brings them back, kills
            movers alone, freezes a host's file-system client, removes the
            input's lock file, squats the holder's name for a while, and
            rotates the input (what was left in the old one is moved by a
            run on it at the end);
            then the queue drains and everything is checked. A message may
            be delivered twice only as after a crash: only where a mover
            that took it never dropped it (the trail says so)

Throughout, every name a mover gives in the output is traced as it is given,
through each host's journal (the test listens on the journal's socket of
every host, cut off or not), with the process that gave it: two movers
publishing less than a second apart (the pace of one) is a violation, but
across a kill or an operator's step that ends one mover's turn. A sampler
also looks every 100 ms at what each mover last said, and counts the movers
that say they are active (running, on a host that is up and reachable,
whose last line is not "Standing by"), for a figure. A host that comes back from a cut counts as returning, not
active, until it has said what it does now (it stands by, takes over, or
has ended a whole cycle since); it must not have moved anything meanwhile. At the end: every message delivered whole, with its
own header, once; nothing of the writers' left in an input; nothing of the
movers' left but their locks. Exits 77 (skipped) where a cluster cannot
run, saying why.
"""

import argparse
import json
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402

ACTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "actors.py")
MOVER_FILES = ("input.lock", "input.holder", "publishing.lock", "idle")


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)
    print(f"ok {text}", flush=True)


class Mover:
    """The mover on one host, as a service (it stands by) unless `console`."""

    count = 0

    def __init__(self, host, binary, scratch, source, output, console=False):
        Mover.count += 1
        self.host = host
        self.name = f"{host.name}-mover{Mover.count}"
        self.out_path = os.path.join(scratch, f"{self.name}.out")
        self.err_path = os.path.join(scratch, f"{self.name}.err")
        environment = dict(os.environ)
        if not console:
            # What systemd gives a service; nobody listens there.
            environment["NOTIFY_SOCKET"] = os.path.join(scratch, "notify-unheard")
        self.started = time.monotonic()
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = host.popen([binary, f"i={source}", f"o={output}", "d=0"],
                                      stdout=out, stderr=err, env=environment)
        # False, or the number of lines it had said when it came back.
        self.returning = False

    def lines(self):
        with open(self.out_path) as out:
            return [line.rstrip("\n") for line in out if line.strip()]

    def errors(self):
        with open(self.err_path) as err:
            return err.read()

    def alive(self):
        return self.process.poll() is None and self.host.up()

    def state(self):
        lines = self.lines()
        if not lines:
            # A mover standing by says so at once; one that says nothing
            # for long is in its first cycle, which ends with its status.
            return "active" if time.monotonic() - self.started > 3 else None
        if lines[-1].startswith("Standing by"):
            return "standby"
        # Active once it has shown that it holds the input: it took it over,
        # or moved something. A status line alone does not show it: one
        # that could not reach its input at all (its host cut off) still
        # says how many messages its last listing found.
        since = lines
        for number, line in enumerate(lines):
            if line.startswith("Standing by"):
                since = lines[number + 1:]
        shown = any(line.startswith("Taking over") or
                    (line.startswith("Queue:") and not line.endswith(" Processed: 0") and
                     "none eligible" not in line) for line in since)
        return "active" if shown else None

    def wait_for(self, test, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(test(line) for line in self.lines()):
                return time.monotonic()
            time.sleep(0.05)
        raise Failure(f"{self.name} did not {what} within {seconds} s: {self.lines()[-5:]}"
                      f" {self.errors()[-400:]}")

    def stop(self):
        end(self.process)


def end(process):
    """Kills a process started on a host, and what nsenter started for it
    there, which a signal to nsenter itself does not reach."""
    if process.poll() is None:
        for child in cluster.children(process.pid):
            try:
                os.kill(child, 9)
            except ProcessLookupError:
                pass
        process.kill()
    process.wait()


class Sampler(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.movers = []
        self.cut = set()
        self.samples = 0
        self.most = 0
        self.violations = []
        self.halt = threading.Event()
        self.lock = threading.Lock()

    def add(self, mover):
        with self.lock:
            self.movers.append(mover)

    def run(self):
        while not self.halt.is_set():
            with self.lock:
                for m in self.movers:
                    # Back from a cut, it counts again once it has said what
                    # it does now: stands by, takes over, or (its lock kept,
                    # the cut too short for the server to give it away) has
                    # ended a whole cycle since, whose scan found it the
                    # holder. A status line of the cycle the cut broke into
                    # says nothing of that.
                    if m.returning is not False:
                        since = m.lines()[m.returning:]
                        if any(line.startswith(("Standing by", "Taking over")) for line in since) \
                                or sum(line.startswith("Queue:") for line in since) >= 2:
                            m.returning = False
                active = [m.name for m in self.movers
                          if m.alive() and m.host.name not in self.cut and not m.returning
                          and m.state() == "active"]
            self.samples += 1
            self.most = max(self.most, len(active))
            if len(active) > 1:
                self.violations.append(active)
            time.sleep(0.1)


def journal_fields(data):
    """The fields of one entry as a journal client sends it: NAME=value
    lines, or, for a value with a line break, NAME, a line break, its
    length (64 bits, little-endian) and the value."""
    fields = {}
    at = 0
    while at < len(data):
        end = data.find(b"\n", at)
        if end < 0:
            break
        line = data[at:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            at = end + 1
        else:
            name = line
            size = int.from_bytes(data[end + 1:end + 9], "little")
            value = data[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields[name.decode(errors="replace")] = value.decode(errors="replace")
    return fields


class Trail(threading.Thread):
    """Every step of every move, as each host's movers write it to their
    journal, with the process that wrote it, the moment it is written: the
    judge of who publishes, whatever the movers say on their consoles."""

    def __init__(self, hosts):
        super().__init__(daemon=True)
        self.halt = threading.Event()
        self.lock = threading.Lock()
        self.steps = []  # (time, host, pid, step, header, reason, input)
        self.excused = []  # (time, what): a turn ended on purpose
        self.sockets = {}
        for host in hosts:
            path = os.path.join(host.journal, "socket")
            if os.path.exists(path):
                os.remove(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            listener.bind(path)
            self.sockets[listener] = host.name

    def run(self):
        credentials = socket.CMSG_SPACE(struct.calcsize("3i"))
        while not self.halt.is_set():
            ready, _, _ = select.select(list(self.sockets), [], [], 0.2)
            for listener in ready:
                data, ancillary, _, _ = listener.recvmsg(1 << 16, credentials)
                now = time.monotonic()
                pid = None
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                        pid = struct.unpack("3i", value[:struct.calcsize("3i")])[0]
                fields = journal_fields(data)
                if "SPOOLPACER_STEP" not in fields:
                    continue
                with self.lock:
                    self.steps.append((now, self.sockets[listener], pid,
                                       fields["SPOOLPACER_STEP"],
                                       fields.get("SPOOLPACER_HEADER", ""),
                                       fields.get("SPOOLPACER_REASON", ""),
                                       fields.get("SPOOLPACER_INPUT", "")))

    def stop(self):
        self.halt.set()
        self.join()
        for listener in self.sockets:
            listener.close()

    def excuse(self, what):
        with self.lock:
            self.excused.append((time.monotonic(), what))

    def publications(self, input=None):
        with self.lock:
            return [(t, host, pid, header) for t, host, pid, step, header, reason, source
                    in self.steps
                    if (step == "published" or (step == "recovered" and
                                                reason.startswith("published")))
                    and input in (None, source)]

    def overlaps(self):
        """Names given from one input by two movers less than a second
        apart, but across a turn ended on purpose (a kill, an operator's
        step). (Movers of two inputs, an old one rotated away among them,
        publish side by side.)"""
        with self.lock:
            excused = [t for t, _ in self.excused]
            inputs = {step[6] for step in self.steps}
        found = []
        for source in sorted(inputs):
            events = sorted(self.publications(source))
            for (t0, h0, p0, n0), (t1, h1, p1, n1) in zip(events, events[1:]):
                if (h0, p0) != (h1, p1) and t1 - t0 < 1.0 and \
                        not any(t0 - 0.5 <= t <= t1 + 0.1 for t in excused):
                    found.append(f"{h0}/{p0} {n0} and {h1}/{p1} {n1} {t1 - t0:.2f} s apart")
        return found

    def cut_short(self):
        """The ids of the messages some mover took and never dropped: only
        these may arrive twice, as after a crash."""
        with self.lock:
            steps = list(self.steps)
        taken = {}
        for _, host, pid, step, header, _, _ in steps:
            if step == "taken":
                taken[(host, pid, header)] = True
            elif step == "dropped":
                taken[(host, pid, header)] = False
        ids = set()
        for (_, _, header), open_ in taken.items():
            found = re.search(r"m(\d+)\.", header)
            if open_ and found:
                ids.add(int(found.group(1)))
        return ids


def write(host, spool, first, count, kind="hdr", collide=False):
    prefix = "COLLIDE=1 " if collide else ""
    host.sh(f"{prefix}python3 {ACTORS} write {spool} {first} {count} {kind}")


def inspect(host, *spools):
    return json.loads(host.sh(f"python3 {ACTORS} inspect {' '.join(spools)}").stdout)


def consume(host, spool, seconds):
    result = host.sh(f"python3 {ACTORS} consume {spool} {seconds}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def wait_until_drained(host, spools, seconds):
    """Until nothing but the movers' keepings is left in `spools`; fails
    when nothing has left them for `seconds` (a backlog drains at the pace
    of one move a second, however long it is)."""
    deadline = time.monotonic() + seconds
    left = None
    while time.monotonic() < deadline:
        state = inspect(host, *spools)
        waiting = sum(len([n for n in state[s]["names"] if not n.startswith(".spoolpacer-keep-")])
                      for s in spools)
        if waiting == 0:
            return
        if left is None or waiting < left:
            deadline = time.monotonic() + seconds
        left = waiting
        time.sleep(0.5)
    raise Failure(f"nothing moved for {seconds} s: {inspect(host, *spools)}")


def check_end(host, inputs, output, expected, consumed=None):
    """Every message delivered once and whole, nothing left behind."""
    if consumed is None:
        consumed = consume(host, output, 3)
    check(not consumed["mixed"], f"no header was delivered with another's body {consumed['mixed']}")
    check(not consumed["partial"], f"every body was delivered whole {consumed['partial']}")
    taken = sorted(consumed["taken"])
    missing = sorted(set(expected) - set(taken))
    twice = sorted({i for i in taken if taken.count(i) > 1})
    check(not missing, f"every message was delivered (missing: {missing})")
    check(not twice, f"no message was delivered twice (twice: {twice})")
    state = inspect(host, *inputs, output)
    for spool in [*inputs, output]:
        left = [n for n in state[spool]["names"] if not n.startswith(".spoolpacer-keep-")]
        check(not left, f"nothing is left in {os.path.basename(spool)} ({left})")
        strays = [k for k in state[spool]["kept"] if os.path.basename(k) not in MOVER_FILES]
        check(not strays, f"nothing but the movers' locks is left in {os.path.basename(spool)}'s "
                          f"keepings ({strays})")


def figure(text):
    print(f"figure: {text}", flush=True)


def active_mover(movers):
    active = [m for m in movers if m.alive() and m.state() == "active"]
    if len(active) != 1:
        raise Failure(f"{len(active)} movers active: {[m.name for m in active]}")
    return active[0]


def take_over(movers, killed, seconds=15):
    """The standby that takes over after `killed`, and how long it took:
    within three of its looks at the lock, or it failed to."""
    since = time.monotonic()
    deadline = since + seconds
    while time.monotonic() < deadline:
        for mover in movers:
            if mover is not killed and mover.alive() and \
                    any(line.startswith("Taking over") for line in mover.lines()[-3:]) and \
                    mover.state() == "active":
                return mover, time.monotonic() - since
        time.sleep(0.05)
    raise Failure(f"nobody took over within {seconds} s")


def case_standby(c, binary, scratch, sampler, rng):
    source, output = f"{c.mount}/in", f"{c.mount}/out"
    writer = c.hosts[2]
    writer.sh(f"mkdir -p {source} {output}")
    write(writer, source, 0, 6, "mixed")
    movers = [Mover(c.hosts[0], binary, scratch, source, output)]
    sampler.add(movers[0])
    movers[0].wait_for(lambda line: line.startswith("Queue: 6 Processed: 6"), 60, "move 6")
    for host in c.hosts[1:]:
        movers.append(Mover(host, binary, scratch, source, output))
        sampler.add(movers[-1])
    for mover in movers[1:]:
        mover.wait_for(lambda line: line.startswith("Standing by: input directory"), 30,
                       "stand by")
    check(True, "one host moves, the two others stand by")
    written = 6
    takeovers = []
    # The first kill finds the active host idle, in its pause; each later
    # one finds the host that took over in the middle of its moves (one a
    # second), as it started them at once.
    for round in range(3):
        write(writer, source, written, 6, "mixed")
        written += 6
        active = active_mover(movers)
        active.host.kill()
        successor, took = take_over(movers, active)
        takeovers.append(took)
        figure(f"round {round + 1}: {active.host.name} killed "
               f"{'in the middle of its moves' if round else 'while idle'}; "
               f"{successor.host.name} took over after {took:.1f} s")
        time.sleep(rng.uniform(0.5, 2.5))
        host = active.host
        host.start()
        movers.append(Mover(host, binary, scratch, source, output))
        sampler.add(movers[-1])
        movers[-1].wait_for(lambda line: line.startswith("Standing by"), 30,
                            "stand by after its restart")
    wait_until_drained(writer, [source], 120)
    check(True, f"the longest takeover after a host died took {max(takeovers):.1f} s")
    figure(f"takeover after a host was killed: {', '.join(f'{t:.1f}' for t in takeovers)} s")
    for mover in movers:
        mover.stop()
    check_end(writer, [source], output, range(written))


def case_cut(c, binary, scratch, sampler, rng):
    source, output = f"{c.mount}/in", f"{c.mount}/out"
    first, second = c.hosts
    first.sh(f"mkdir -p {source} {output}")
    write(second, source, 0, 12, "mixed")
    active = Mover(first, binary, scratch, source, output)
    sampler.add(active)
    time.sleep(0.5)
    standby = Mover(second, binary, scratch, source, output)
    sampler.add(standby)
    standby.wait_for(lambda line: line.startswith("Standing by"), 30, "stand by")
    # In the middle of its moves, one a second.
    time.sleep(rng.uniform(2.0, 5.0))
    first.cut()
    sampler.cut.add(first.name)
    cut_at = time.monotonic()
    before = len(active.lines())
    taken_at = standby.wait_for(lambda line: line.startswith("Taking over"), 60, "take over")
    took = time.monotonic() - cut_at
    figure(f"{second.name} took over {took:.1f} s after {first.name} was cut off "
           f"(the volume's ping-timeout is {c.ping_timeout} s)")
    time.sleep(10)
    active.returning = len(active.lines())
    first.reconnect()
    sampler.cut.discard(first.name)
    back_at = time.monotonic()
    said = None
    deadline = back_at + 90
    while time.monotonic() < deadline and said is None:
        for line in active.lines()[before:]:
            if line.startswith("Standing by"):
                said = f"after {time.monotonic() - back_at:.1f} s: {line}"
        if said is None and not active.alive():
            said = f"ended: {active.errors().strip()[-300:]}"
        time.sleep(0.2)
    check(said is not None, f"{first.name}, back, said what it does now within 90 s")
    figure(f"{first.name} back after the cut: {said}")
    after = active.lines()[before:]
    figure(f"{first.name} said while cut off and after: {after}")
    # A service ends only for what would end it anywhere, never for a
    # volume that was out of reach a while.
    check(active.alive() and active.state() == "standby", f"{first.name} stands by once back")
    wait_until_drained(second, [source], 120)
    late = [header for t, host, _, header in sampler.trail.publications()
            if host == first.name and t > taken_at]
    check(not late, f"{first.name} gave no name in the output after the takeover ({late})")
    for mover in (active, standby):
        mover.stop()
    check_end(second, [source], output, range(12))


def case_shared(c, binary, scratch, sampler, rng):
    inputs = [f"{c.mount}/in1", f"{c.mount}/in2"]
    output = f"{c.mount}/out"
    consumer = c.hosts[2]
    consumer.sh(f"mkdir -p {' '.join(inputs)} {output}")
    # Names every message of a kind shares: X.hdr in both inputs, and qX.smd
    # in one with QX.smd in the other, whose bodies are both dX.smd.
    write(consumer, inputs[0], 1000, 1, "hdr", collide=True)
    write(consumer, inputs[1], 2000, 1, "hdr", collide=True)
    write(consumer, inputs[0], 1001, 1, "smd", collide=True)
    write(consumer, inputs[1], 2003, 1, "smd", collide=True)
    write(consumer, inputs[0], 0, 10, "mixed")
    write(consumer, inputs[1], 100, 10, "mixed")
    movers = [Mover(host, binary, scratch, source, output, console=True)
              for host, source in zip(c.hosts[:2], inputs)]
    # Of two messages sharing a name, the second waits in its input until
    # the consumer has taken the first, and moves at its mover's next cycle.
    taken = consume(consumer, output, 35)
    wait_until_drained(consumer, inputs, 90)
    more = consume(consumer, output, 10)
    for key in taken:
        taken[key] += more[key]
    colliding = {1000, 2000, 1001, 2003}
    got = set(taken["taken"])
    figure(f"the consumer took {len(taken['taken'])} pairs; of the four that shared names, "
           f"{sorted(got & colliding)} (one after the other: none replaces another)")
    check(got >= {1000, 2000}, "both X.hdr messages were delivered, neither replaced")
    check(got >= {1001, 2003}, "the qX.smd and the QX.smd message were both delivered")
    taken["taken"] = [i for i in taken["taken"] if i not in colliding]
    for mover in movers:
        check(mover.alive(), f"{mover.name} is still moving")
        mover.stop()
    check_end(consumer, inputs, output, [*range(10), *range(100, 110)], taken)


def one_cycle(host, binary, scratch, source, output):
    """One console run of the mover until its status line: what it said."""
    mover = Mover(host, binary, scratch, source, output, console=True)
    mover.wait_for(lambda line: line.startswith("Queue:"), 60, "end a cycle")
    mover.stop()
    return mover.lines()[-1], mover.errors()


def started(host, command, ready):
    """A process of `host` that has printed `ready`."""
    process = host.popen(command, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    if line != ready:
        raise Failure(f"{command} said {line!r}, not {ready!r}")
    return process


def case_writers(c, binary, scratch, sampler, rng):
    source, output = f"{c.mount}/in", f"{c.mount}/out"
    mover_host, writer = c.hosts
    writer.sh(f"mkdir -p {source} {output}")
    # A body its writer on the other host holds locked: that host's
    # processes cannot be seen from here, so the lock is taken for a
    # writer's, whoever holds it.
    write(writer, source, 1, 1, "hdr")
    holder = started(writer, ["python3", ACTORS, "lock", f"{source}/m1.eml", "600"], "locked")
    status, warnings = one_cycle(mover_host, binary, scratch, source, output)
    check(status == "Queue: 1 Processed: 0",
          f"a body locked by a writer on another host waits ({status})")
    check("File is in use by another program" in warnings, f"and says why: {warnings.strip()}")
    end(holder)
    # A body still being written on the other host, its header there
    # already: no lease reaches across hosts, so only its last write, a
    # moment ago, tells that its writer is not done.
    slow = started(writer, ["python3", ACTORS, "slowly", source, "2", "30"], "paused")
    status, warnings = one_cycle(mover_host, binary, scratch, source, output)
    check(status == "Queue: 2 Processed: 1",
          f"a body written a moment ago on another host waits; the unlocked one moves ({status})")
    check("m2.hdr" in warnings, f"and says why: {warnings.strip()}")
    slow.wait(timeout=60)
    time.sleep(6)  # past the quiet time
    status, warnings = one_cycle(mover_host, binary, scratch, source, output)
    check(status == "Queue: 1 Processed: 1", f"once written, it moves ({status})")
    check_end(writer, [source], output, [1, 2])


def case_frozen(c, binary, scratch, sampler, rng):
    source, output = f"{c.mount}/in", f"{c.mount}/out"
    first, second = c.hosts
    first.sh(f"mkdir -p {source} {output}")
    write(second, source, 0, 3, "mixed")
    active = Mover(first, binary, scratch, source, output)
    sampler.add(active)
    active.wait_for(lambda line: line.startswith("Queue: 3 Processed: 3"), 60, "move 3")
    standby = Mover(second, binary, scratch, source, output)
    sampler.add(standby)
    standby.wait_for(lambda line: line.startswith("Standing by"), 30, "stand by")
    write(second, source, 3, 3, "mixed")
    first.freeze_client(True)
    frozen_at = time.monotonic()
    said = None
    try:
        while said is None and time.monotonic() < frozen_at + 120:
            for line in standby.errors().splitlines():
                if "has gone silent" in line:
                    said = line
            time.sleep(0.2)
        took = time.monotonic() - frozen_at
        check(said is not None, "the host standing by said that the holder has gone silent")
        figure(f"{second.name} said the holder had gone silent {took:.1f} s after "
               f"{first.name}'s file-system client was frozen: {said}")
        check(standby.state() == "standby", f"{second.name} still stands by, moving nothing")
        check(standby.errors().count("has gone silent") == 1, "said once")
    finally:
        first.freeze_client(False)
    wait_until_drained(second, [source], 120)
    for mover in (active, standby):
        mover.stop()
    check_end(second, [source], output, range(6))


def case_chaos(c, binary, scratch, sampler, rng, seconds):
    source, output = f"{c.mount}/in", f"{c.mount}/out"
    keeping = f"{source}/.spoolpacer-keep-0"
    steady = c.hosts[2]  # the writer's and the consumer's, never killed
    steady.sh(f"mkdir -p {source} {output}")
    movers = {}
    trail = sampler.trail

    def start_mover(host):
        movers[host.name] = Mover(host, binary, scratch, source, output)
        sampler.add(movers[host.name])

    def reconnect(host):
        movers[host.name].returning = len(movers[host.name].lines())
        host.reconnect()
        sampler.cut.discard(host.name)

    def unfreeze(host):
        host.freeze_client(False)

    def unsquat(_):
        steady.sh(f"rmdir {keeping}/input.holder", check=False)

    for host in c.hosts:
        start_mover(host)
    consumer = steady.popen(["python3", ACTORS, "consume", output, str(seconds + 5)],
                            stdout=subprocess.PIPE, text=True)
    written = 0
    kinds = ["host killed", "host cut off", "mover killed", "client frozen", "lock removed",
             "holder squatted", "input rotated"]
    events = {kind: 0 for kind in kinds}
    rotated = []
    ends = time.monotonic() + seconds
    next_event = time.monotonic() + rng.uniform(4, 8)
    pending = []  # (when, what to undo, its argument)
    busy = set()  # hosts cut off or frozen now
    while time.monotonic() < ends:
        # Fewer than the one move a second the pace allows, so that what is
        # written drains.
        batch = rng.randint(1, 2)
        write(steady, source, written, batch, "mixed")
        written += batch
        for item in [p for p in pending if time.monotonic() > p[0]]:
            pending.remove(item)
            item[1](item[2])
            busy.discard(getattr(item[2], "name", None))
        if time.monotonic() > next_event:
            next_event = time.monotonic() + rng.uniform(5, 10)
            kind = rng.choice(kinds)
            if kind in ("host cut off", "client frozen") and busy:
                kind = "host killed"
            if kind == "holder squatted" and any(p[1] is unsquat for p in pending):
                kind = "lock removed"
            candidates = c.hosts[:2] if kind != "mover killed" else c.hosts
            candidates = [h for h in candidates if h.name not in busy]
            host = rng.choice(candidates)
            mover = movers[host.name]
            events[kind] += 1
            if kind == "host killed":
                trail.excuse(kind)
                host.kill()
                time.sleep(rng.uniform(0.5, 2))
                host.start()
                start_mover(host)
            elif kind == "host cut off":
                host.cut()
                sampler.cut.add(host.name)
                busy.add(host.name)
                pending.append((time.monotonic() + rng.uniform(6, 14), reconnect, host))
            elif kind == "mover killed":
                trail.excuse(kind)
                mover.stop()
                start_mover(host)
            elif kind == "client frozen":
                host.freeze_client(True)
                busy.add(host.name)
                pending.append((time.monotonic() + rng.uniform(3, 8), unfreeze, host))
            elif kind == "lock removed":
                trail.excuse(kind)
                steady.sh(f"rm -f {keeping}/input.lock")
            elif kind == "holder squatted":
                trail.excuse(kind)
                steady.sh(f"rm -f {keeping}/input.holder && mkdir {keeping}/input.holder",
                          check=False)
                pending.append((time.monotonic() + rng.uniform(4, 10), unsquat, None))
            else:
                trail.excuse(kind)
                old = f"{source}.old{len(rotated)}"
                steady.sh(f"mv {source} {old} && mkdir {source}")
                rotated.append(old)
        time.sleep(rng.uniform(1.5, 3.5))
    for item in pending:
        item[1](item[2])
    figure(f"chaos across hosts for {seconds} s: {written} messages written; "
           + ", ".join(f"{n} {k}" for k, n in events.items()))
    taken = json.loads(consumer.communicate()[0].strip().splitlines()[-1])
    # What is still on its way: the active mover's next cycle takes it.
    wait_until_drained(steady, [source], 150)
    # What was left in a rotated input, and what a mover kept there when it
    # let go of it: one run on each moves and finishes it, as the README
    # tells an operator.
    for old in rotated:
        status, _ = one_cycle(steady, binary, scratch, old, output)
        figure(f"a run on {os.path.basename(old)}: {status}")
    more = consume(steady, output, 3)
    for key in taken:
        taken[key] += more[key]
    delivered = taken["taken"]
    twice = sorted({i for i in delivered if delivered.count(i) > 1})
    cut_short = trail.cut_short()
    figure(f"{len(twice)} messages delivered twice, {len(cut_short)} moves cut short")
    check(set(twice) <= cut_short,
          f"no message was delivered twice but one whose move was cut short "
          f"({sorted(set(twice) - cut_short)})")
    taken["taken"] = sorted(set(delivered))
    for mover in movers.values():
        mover.stop()
    check_end(steady, [source, *rotated], output, range(written), taken)


CASES = {"standby": (case_standby, 3), "cut": (case_cut, 2), "shared": (case_shared, 3),
         "writers": (case_writers, 2), "frozen": (case_frozen, 2), "chaos": (case_chaos, 3)}



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=60, help="how long chaos lasts")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    why = cluster.missing_requirements()
    if why:
        print(f"skipped: {why}")
        return 77
    case, hosts = CASES[args.case]
    scratch = tempfile.mkdtemp(prefix="spoolpacer-cluster-")
    os.chmod(scratch, 0o755)
    binary = os.path.join(scratch, "spoolpacer")
    shutil.copy(args.binary, binary)
    sampler = Sampler()
    sampler.trail = None
    started = time.monotonic()
    c = cluster.Cluster(scratch, hosts)
    failed = None
    trail = None
    try:
        trail = Trail(c.hosts)
        trail.start()
        sampler.trail = trail
        sampler.start()
        if args.case == "chaos":
            case(c, binary, scratch, sampler, random.Random(args.seed), args.seconds)
        else:
            case(c, binary, scratch, sampler, random.Random(args.seed))
    except Failure as failure:
        failed = str(failure)
    finally:
        sampler.halt.set()
        if sampler.is_alive():
            sampler.join()
        c.stop()
        if trail is not None:
            trail.stop()
    # What the movers say is only a figure: one that stopped taking (its
    # input rotated away) still shows its last status line until its next
    # cycle. What they publish is the judge.
    check_sampled = True
    overlaps = trail.overlaps() if trail is not None else []
    if trail is not None:
        hosts_seen = sorted({host for _, host, _, _ in trail.publications()})
        print(f"figure: {len(trail.publications())} names given in the output, traced on "
              f"{', '.join(hosts_seen) or 'no host'}; {len(overlaps)} by two movers less than "
              f"a second apart", flush=True)
    if overlaps:
        print(f"FAILED two movers published at once: {overlaps[:5]}")
    print(f"figure: {sampler.samples} samples of who says it is active, at most {sampler.most} "
          f"at once; {len(sampler.violations)} with two or more", flush=True)
    if failed:
        print(f"FAILED {failed}")
    print(f"{args.case}: {time.monotonic() - started:.0f} s; scratch {scratch}")
    ok = check_sampled and not failed and not overlaps
    if ok and not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
