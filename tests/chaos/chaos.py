#!/usr/bin/env python3
"""Chaos around the real mover, seeded and reproducible from its seed.

Writers (as several users where run as root) write messages into two inputs
in every way the spool allows: in one go, body first; the body alone a while
before its header; the body written slowly behind its header, held open or
appended a line at a time; under other names and renamed in; all three
kinds of pair; names reused once delivered, and reused as soon as they are
free in the input (the earlier message of the name still kept, in the
middle spool, or in the output not yet taken); big bodies now and then;
headers dated back or a little ahead.
Each message carries its id in both files and its body's digest in its
header. Three movers make a chain and share an output: the first moves in1
into mid, the second moves mid on into out, the third moves in2 into out. A
consumer looks at out every one to three seconds and takes pairs as real
ones do (some it renames into a folder of its own first, some it changes
the modes of and leaves a while);
a killer SIGKILLs, SIGTERMs and SIGINTs the movers at random moments and
restarts them. Then the writers stop, the queue drains, the
movers are stopped in order, and the promises are checked:

  lost        every message written was delivered
  mixed       every header was delivered with its own body
  partial     every body was delivered whole
  disclosed   no published body is readable by more than its source was
  duplicate   no message was delivered twice without a kill in between
  paced       no two headers one mover published into out were less than
              a second apart, unless it was killed in between (as told by
              each header's change time, which its publishing rename sets)
  stuck       nothing of the writers' is left in an input
  leftover    nothing of the mover's is left but its locks and idle folders
  exit        every mover ended by the killer's signal or in order

Each violation is printed with the message's id and its evidence.

  chaos.py --binary PATH [--seed N] [--seconds S] [--keep DIR]
  chaos.py --binary PATH --stand-in NAME ...   the test of the test: a
      deliberately broken mover in place of the real one, which must make
      the named invariant fail
  chaos.py --binary spoolpacer.exe --actor chaos_actor.exe ...   the
      Windows program under Wine (in the Wine prefix of WINEPREFIX). Wine
      has one user and no access lists, so there are no other users and no
      disclosure to check; instead a Win32 actor writes some bodies slowly
      with the sharing a Windows writer asks for, the consumer holds some
      published files with random sharing, and a reader holds random files
      of the inputs, the middle spool and the keepings with random sharing.
      The killer uses SIGKILL and SIGINT (Ctrl+C) only.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

KINDS = ("hdr", "q", "Q")


def names_of(kind, stem):
    """(header name, body name) of a pair."""
    if kind == "hdr":
        return stem + ".hdr", stem + ".eml"
    return kind + stem + ".smd", "d" + stem + ".smd"


def win(path):
    """A Linux path as a Windows program under Wine names it."""
    return "Z:" + path.replace("/", "\\")


def die_with_parent():
    """In a child before its exec: killed when this test dies, however it
    dies (ctest's timeout), so that no mover outlives it."""
    if sys.platform.startswith("linux"):
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


class Actor:
    """The Win32 actor (tests/windows/chaos_actor.cc) under Wine: it opens,
    holds and writes files with the sharing asked for."""

    SHARINGS = ("-", "r", "rw", "rd", "rwd", "d")

    def __init__(self, exe, logs):
        self.process = subprocess.Popen([WINE_RUN, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(logs, "actor.err"), "wb"))
        self.lock = threading.Lock()
        self.answers, self.waiting = {}, {}
        self.count = 0
        self.holds = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            ident, _, result = line.decode().strip().partition(" ")
            with self.lock:
                self.answers[ident] = result
                event = self.waiting.pop(ident, None)
            if event:
                event.set()

    def send(self, words, wait=False):
        with self.lock:
            self.count += 1
            ident = str(self.count)
            event = self.waiting[ident] = threading.Event()
            self.process.stdin.write((" ".join([ident] + words) + "\n").encode())
            self.process.stdin.flush()
        if wait:
            event.wait(120)
            return self.answers.get(ident, "no answer")
        return None

    def hold(self, path, sharing, milliseconds):
        self.holds += 1
        self.send(["hold", str(int(milliseconds)), sharing, win(path)])

    def write(self, path, source, sharing, milliseconds):
        return self.send(["write", str(int(milliseconds)), sharing, win(path), win(source)], wait=True)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()


WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")


class Ledger:
    """What was written, delivered and done, shared by every actor."""

    def __init__(self):
        self.lock = threading.Lock()
        self.written = {}  # id -> (input, header name, digest, mode of body)
        self.delivered = {}  # id -> [delivery times]
        self.kills = []  # times of SIGKILL and SIGTERM
        self.violations = []
        self.phases = []  # how long the drain and the stop took
        # Stems free for reuse: per (input, kind), and ("shared", kind) for
        # names either input may use, one message at a time, so that both
        # movers publish the same names.
        # qX.smd and QX.smd share dX.smd, so their shared names are one pool.
        self.free_stems = {("shared", pool): [f"c{n}" for n in range(6)] for pool in ("hdr", "smd")}
        # Stems written lately, per (input, kind): a writer reuses one once
        # its names are free in the input, whatever became of the message.
        self.recent_stems = {}
        # Per input (so per mover publishing into out): when each header
        # published into out took its name, as the consumer first saw it.
        self.published = {}
        self.reused = 0  # messages written under a name taken, not yet delivered
        self.inflight = {}  # (input, body name) -> messages of it written, not yet delivered
        self.writing = set()  # (input, body name) a writer is writing now

    def violation(self, invariant, ident, evidence):
        with self.lock:
            self.violations.append((invariant, ident, evidence))


def set_times(path, offset):
    when = time.time() + offset
    os.utime(path, (when, when), follow_symlinks=False)


class Writer(threading.Thread):
    """Writes messages into one input as one user, each in its own child
    process so that it can take that user's identity."""

    def __init__(self, ledger, rng, spool, uid, umask, number, stop, ahead_until=0.0, actor=None):
        super().__init__(daemon=True)
        self.ahead_until = ahead_until  # headers dated ahead only until then
        self.actor = actor  # under Wine: writes in this process, some bodies by the actor
        self.ledger, self.rng, self.spool = ledger, rng, spool
        self.uid, self.umask, self.number, self.stop = uid, umask, number, stop
        self.count = 0

    def run(self):
        # Four writers: about 1.2 messages a second in all, which three
        # movers (one message a second each, less their restarts) carry
        # without a backlog growing over a long run.
        while not self.stop.is_set():
            self.write_one()
            time.sleep(self.rng.uniform(1.5, 5.0))

    def write_one(self):
        rng = self.rng
        self.count += 1
        ident = f"w{self.number}-{self.count}"
        kind = rng.choice(KINDS)
        with self.ledger.lock:
            free = self.ledger.free_stems.setdefault((self.spool, kind), [])
            shared = self.ledger.free_stems[("shared", "hdr" if kind == "hdr" else "smd")]
            recent = self.ledger.recent_stems.setdefault((self.spool, kind), [])

            def free_here(stem):
                return not any(os.path.lexists(os.path.join(self.spool, n)) for n in names_of(kind, stem))

            # A name is written over in any way only while no message of it
            # is on its way; one on its way (taken, kept, in the middle
            # spool or the output) is reused only by a writer that makes
            # new files, never over one that came back meanwhile.
            reusable = [r for r in recent if free_here(r) and (self.spool, names_of(kind, r)[1]) not in self.ledger.writing]
            idle = [f for f in free if self.ledger.inflight.get((self.spool, names_of(kind, f)[1]), 0) == 0
                    and free_here(f)]
            exclusive = False
            if reusable and rng.random() < 0.15:
                stem = rng.choice(reusable)
                exclusive = True
                self.ledger.reused += 1
            elif shared and rng.random() < 0.2:
                stem = shared.pop()
            elif idle and rng.random() < 0.5:
                stem = idle[-1]
                free.remove(stem)
            else:
                stem = f"s{self.number}x{self.count}"
            header_name, body_name = names_of(kind, stem)
            flight = (self.spool, body_name)
            self.ledger.inflight[flight] = self.ledger.inflight.get(flight, 0) + 1
            self.ledger.writing.add(flight)
        size = rng.choice([0, 10, 300, 5000, 70000]) if rng.random() > 0.03 else 6_000_000
        body = f"id {ident}\n".encode() + rng.randbytes(size)
        digest = hashlib.sha256(body).hexdigest()
        header = f"X-Chaos-Id: {ident}\r\nX-Chaos-Body: {digest}\r\n".encode()
        if kind == "hdr" and rng.random() < 0.3:
            header = b"decludeWt: 1\r\n" + header
        how = rng.choice(["once", "once", "slow-held", "appended", "renamed", "body-first"])
        if exclusive:
            how = "exclusive"
        ahead = rng.random() < 0.05 and time.time() < self.ahead_until
        mode = 0o666 & ~self.umask
        with self.ledger.lock:
            self.ledger.written[ident] = (self.spool, header_name, body_name, digest, mode)
        seed = rng.getrandbits(32)
        if self.actor:
            try:
                self.child(header_name, body_name, header, body, how, ahead, seed)
                self.written_whole(kind, stem, flight)
            except OSError as error:
                sys.stderr.write(f"writer {ident}: {error}\n")
                self.not_written(ident, flight)
            return
        pid = os.fork()
        if pid == 0:
            try:
                self.child(header_name, body_name, header, body, how, ahead, seed)
                os._exit(0)
            except BaseException as error:  # noqa: BLE001 - reported by the parent
                sys.stderr.write(f"writer {ident}: {error}\n")
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            # Not written (an attacker took the name first): nothing to
            # deliver, and the name is the attacker's now.
            self.not_written(ident, flight)
        else:
            self.written_whole(kind, stem, flight)

    def written_whole(self, kind, stem, flight):
        """Its names may be reused by new files from now on."""
        with self.ledger.lock:
            self.ledger.writing.discard(flight)
            if stem.startswith("c"):
                return  # the shared names go one message at a time
            recent = self.ledger.recent_stems.setdefault((self.spool, kind), [])
            if stem not in recent:
                recent.append(stem)
                del recent[:-20]

    def not_written(self, ident, flight):
        with self.ledger.lock:
            self.ledger.written.pop(ident, None)
            self.ledger.inflight[flight] -= 1
            self.ledger.writing.discard(flight)

    def child(self, header_name, body_name, header, body, how, ahead, seed):
        rng = random.Random(seed)
        if os.geteuid() == 0 and self.uid != 0:
            os.setgroups([])
            os.setgid(self.uid)
            os.setuid(self.uid)
        os.umask(self.umask)
        hpath = os.path.join(self.spool, header_name)
        bpath = os.path.join(self.spool, body_name)
        back = -rng.uniform(90, 600)
        when = 30 if ahead else back
        if how == "renamed":
            tmp_b, tmp_h = bpath + ".part", hpath + ".part"
            with open(tmp_b, "wb") as f:
                f.write(body)
            with open(tmp_h, "wb") as f:
                f.write(header)
            set_times(tmp_b, back)
            set_times(tmp_h, when)
            os.rename(tmp_b, bpath)
            os.rename(tmp_h, hpath)
            return
        if how == "exclusive":
            # Never over a file of the name that came back meanwhile (a move
            # given up puts its message back): that one is another's.
            with open(bpath, "xb") as f:
                f.write(body)
            set_times(bpath, back)
            with open(hpath, "xb") as f:
                f.write(header)
            set_times(hpath, when)
            return
        if how in ("once", "body-first"):
            with open(bpath, "wb") as f:
                f.write(body)
            set_times(bpath, back)
            if how == "body-first":
                # The body alone a while, as writers that finish the body
                # before they address it leave it: the attacker's moment.
                time.sleep(rng.uniform(1.0, 3.0))
            with open(hpath, "wb") as f:
                f.write(header)
            set_times(hpath, when)
            return
        # The header first, old enough at once; the body behind it.
        with open(hpath, "wb") as f:
            f.write(header)
        set_times(hpath, when)
        pieces = [body[i:i + max(1, len(body) // 4)] for i in range(0, len(body), max(1, len(body) // 4))] or [b""]
        if how == "slow-held" and self.actor:
            # A Windows writer: the body written by a Win32 program that
            # shares it as such writers do, if at all, over a second or two.
            source = os.path.join(os.path.dirname(self.spool), "sources", body_name + f".{seed}")
            with open(source, "wb") as f:
                f.write(body)
            result = self.actor.write(bpath, source, rng.choice(["-", "r", "rw"]), rng.uniform(100, 500))
            os.unlink(source)
            if result != "ok":
                raise OSError(f"the actor could not write {body_name}: {result}")
        elif how == "slow-held":
            with open(bpath, "wb") as f:
                for piece in pieces:
                    f.write(piece)
                    f.flush()
                    time.sleep(rng.uniform(0.2, 0.8))
        else:  # appended: opened and closed for each piece
            for piece in pieces:
                with open(bpath, "ab") as f:
                    f.write(piece)
                time.sleep(rng.uniform(0.2, 1.0))


def fields_of(header):
    return dict(line.split(": ", 1) for line in header.decode(errors="replace").split("\r\n") if ": " in line)


class Consumer(threading.Thread):
    """Takes pairs from the output as a consumer does: the header read, the
    body read, both checked to be what was read, then both removed."""

    def __init__(self, ledger, rng, output, stop, actor=None, spools=()):
        super().__init__(daemon=True)
        self.ledger, self.rng, self.output, self.stop = ledger, rng, output, stop
        # Where it renames the movers' directories: the output, and the
        # spools between movers.
        self.spools = [output, *spools]
        self.renamed = 0
        self.widened = 0
        self.actor = actor
        # Its own folder beside the output, on the same file system.
        self.taken = os.path.join(os.path.dirname(output), "taken")
        os.makedirs(self.taken, exist_ok=True)
        self.seen = set()  # (header name, inode) whose modes it changed
        self.first_seen = set()  # (header name, inode) whose publication was noted
        self.count = 0

    def run(self):
        next_sweep = 0.0
        while not self.stop.is_set():
            # A consumer that polls: what it has not taken yet stands in
            # the output meanwhile, under names new messages may have.
            if time.time() >= next_sweep:
                self.sweep()
                next_sweep = time.time() + self.rng.uniform(1.0, 3.0)
            if self.rng.random() < 0.01:
                self.rename_keeping()
            if self.rng.random() < 0.005 and not self.actor:
                self.widen_keeping()
            time.sleep(0.1)

    def widen_keeping(self):
        """As an operator's `chmod -R a+rwX` over a spool, set back a few
        seconds later: meanwhile the mover trusts nothing in the widened
        directory, and finishes what it holds once it is its own again."""
        spool = self.rng.choice(self.spools)
        try:
            names = [n for n in os.listdir(spool) if os.path.isdir(os.path.join(spool, n))]
        except FileNotFoundError:
            return
        if not names:
            return
        path = os.path.join(spool, self.rng.choice(names))
        try:
            st = os.stat(path)
            os.chmod(path, 0o777)
        except OSError:
            return
        self.widened += 1
        threading.Timer(self.rng.uniform(1, 5), lambda: self.narrow(spool, st.st_ino, st.st_mode & 0o7777)).start()

    @staticmethod
    def narrow(spool, inode, mode):
        # Under whatever name it has now: it may have been renamed meanwhile.
        for name in os.listdir(spool):
            path = os.path.join(spool, name)
            try:
                if os.lstat(path).st_ino == inode:
                    os.chmod(path, mode)
            except OSError:
                pass

    def rename_keeping(self):
        """As a consumer that may write the spool (or an operator tidying
        it) does: a directory of the movers' renamed to a name nobody
        foresees, now and then in the middle of a move. The movers must go
        on finding it, by what it is, and never publish two at once."""
        spool = self.rng.choice(self.spools)
        try:
            names = [n for n in os.listdir(spool) if os.path.isdir(os.path.join(spool, n))]
        except FileNotFoundError:
            return
        if names:
            self.renamed += 1
            name = self.rng.choice(names)
            try:
                os.rename(os.path.join(spool, name), os.path.join(spool, f".moved-{self.renamed}"))
            except OSError:
                pass

    def sweep(self):
        for name in sorted(os.listdir(self.output)):
            if name.startswith("."):
                continue
            if name.endswith(".hdr"):
                body_name = name[:-4] + ".eml"
            elif name.endswith(".smd") and name[0] in "qQ":
                body_name = "d" + name[1:]
            else:
                continue
            self.take(name, body_name)

    def take(self, header_name, body_name):
        hpath = os.path.join(self.output, header_name)
        bpath = os.path.join(self.output, body_name)
        try:
            with open(hpath, "rb") as h:
                hstat = os.fstat(h.fileno())
                header = h.read()
            self.note_published(header_name, hstat, header)
            if self.actor and (header_name, hstat.st_ino) not in self.seen and self.rng.random() < 0.3:
                # A Windows consumer opening what it found, with whatever
                # sharing it asks for, and coming back for it later.
                self.seen.add((header_name, hstat.st_ino))
                for path in self.rng.sample([bpath, hpath], self.rng.randint(1, 2)):
                    self.actor.hold(path, self.rng.choice(Actor.SHARINGS), self.rng.uniform(300, 3000))
                return
            if not self.actor and (header_name, hstat.st_ino) not in self.seen and self.rng.random() < 0.2:
                # Some consumers lock down (or open up) what they find and
                # come back for it later; a mode changed on a published
                # body must change nothing upstream.
                self.seen.add((header_name, hstat.st_ino))
                self.check_disclosed(header, body_name, os.stat(bpath).st_mode)
                for path in (bpath, hpath):
                    os.chmod(path, self.rng.choice([0o600, 0o640, 0o644, 0o444, 0o000]))
                return
            b = open(bpath, "rb")
            bstat = os.fstat(b.fileno())
            body = b.read()
            if self.rng.random() < 0.2:
                # A consumer holding the body a while after taking it.
                threading.Timer(2.0, b.close).start()
            else:
                b.close()
            # Still the pair that was read: otherwise a newer message took
            # the names meanwhile, and the next sweep takes that one.
            if os.stat(hpath).st_ino != hstat.st_ino or os.stat(bpath).st_ino != bstat.st_ino:
                return
        except FileNotFoundError:
            return
        fields = fields_of(header)
        ident = fields.get("X-Chaos-Id")
        if "X-Chaos-Attacker" in fields:
            self.ledger.violation("disclosed", header_name, f"the attacker's header was published with {body[:40]!r}")
        if "decludeWt" in fields:
            self.ledger.violation("partial", ident, f"{header_name} kept its marker line")
        if ident is None:
            self.ledger.violation("mixed", header_name, f"a header that no writer wrote: {header[:80]!r}")
        else:
            first = body.split(b"\n", 1)[0].decode(errors="replace")
            written = self.ledger.written.get(ident)
            if first != f"id {ident}":
                self.ledger.violation("mixed", ident, f"{header_name} delivered with the body of '{first}'")
            elif hashlib.sha256(body).hexdigest() != fields.get("X-Chaos-Body"):
                self.ledger.violation("partial", ident, f"{body_name}: {len(body)} bytes, not the body written")
            if not self.actor and (header_name, hstat.st_ino) not in self.seen:
                self.check_disclosed(header, body_name, bstat.st_mode)
            with self.ledger.lock:
                self.ledger.delivered.setdefault(ident, []).append(time.time())
                if written and len(self.ledger.delivered[ident]) == 1:
                    self.ledger.inflight[(written[0], written[2])] -= 1
                if written:
                    kind = "hdr" if header_name.endswith(".hdr") else header_name[0]
                    stem = header_name[:-4] if kind == "hdr" else header_name[1:-4]
                    pool = (("shared", "hdr" if kind == "hdr" else "smd") if stem.startswith("c")
                            else (written[0], kind))
                    self.ledger.free_stems.setdefault(pool, []).append(stem)
        self.seen.discard((header_name, hstat.st_ino))
        # Removed where they are, or renamed into its own folder first and
        # removed from there, as a consumer that claims a pair does.
        self.count += 1
        claim = self.rng.random() < 0.4
        for path, st in ((bpath, bstat), (hpath, hstat)):
            try:
                if os.stat(path).st_ino == st.st_ino:
                    if claim:
                        kept = os.path.join(self.taken, f"{self.count}-{os.path.basename(path)}")
                        os.rename(path, kept)
                        os.unlink(kept)
                    else:
                        os.unlink(path)
            except FileNotFoundError:
                pass

    def note_published(self, header_name, hstat, header):
        """When the header took its name here, by the mover of its input:
        its change time, before this consumer changes anything of it."""
        if (header_name, hstat.st_ino) in self.first_seen:
            return
        self.first_seen.add((header_name, hstat.st_ino))
        written = self.ledger.written.get(fields_of(header).get("X-Chaos-Id"))
        if written:
            with self.ledger.lock:
                self.ledger.published.setdefault(written[0], []).append(hstat.st_ctime_ns / 1e9)

    def check_disclosed(self, header, body_name, mode):
        ident = fields_of(header).get("X-Chaos-Id")
        written = self.ledger.written.get(ident)
        if written and (mode & 0o077) & ~(written[4] & 0o077):
            self.ledger.violation("disclosed", ident, f"{body_name} has mode {oct(mode & 0o777)}, its source {oct(written[4])}")


class Attacker(threading.Thread):
    """A user with write access to the shared inputs: files named like the
    mover's own, headers beside others' bodies, hard links to others'
    files, and locks on them taken read-only. Its own files are left as
    they are; none of them may ever reach the output with a writer's body."""

    def __init__(self, ledger, rng, inputs, stop):
        super().__init__(daemon=True)
        self.ledger, self.rng, self.inputs, self.stop = ledger, rng, inputs, stop
        self.planted = set()
        self.holders = []  # processes holding a lock
        self.tried, self.done = {}, {}  # what it tried, and what the system let it do
        try:
            with open("/proc/sys/fs/protected_hardlinks") as f:
                self.links_refused = f.read().strip() == "1"
        except OSError:
            self.links_refused = False

    def run(self):
        while not self.stop.is_set():
            time.sleep(self.rng.uniform(0.5, 2.0))
            spool = self.rng.choice(self.inputs)
            try:
                names = os.listdir(spool)
            except FileNotFoundError:
                continue
            # Others' files: linked to its own header, its own odd files
            # would make a message of its own, which is lawful mail.
            bodies = [n for n in names if n.endswith(".eml") and n[:-4] + ".hdr" not in names and n not in self.planted]
            others = [n for n in names if n.endswith((".eml", ".smd")) and not n.startswith(".") and n not in self.planted]
            # Where the kernel lets anyone link any file, a link to a
            # victim's file holds the victim's message back for good, by
            # design (it is skipped, not sent): no links then.
            what = self.rng.choice(["planted", "header", "lock", "odd", "remove"] +
                                   (["link"] if self.links_refused else []))
            if bodies and self.rng.random() < 0.5:
                what = "header"  # a body alone is the moment it waits for
            self.tried[what] = self.tried.get(what, 0) + 1
            stem = f"a{self.rng.getrandbits(24)}"
            if what == "planted":
                name = self.rng.choice([".spoolpacer-keep-0", ".spoolpacer-keep-0-x", f".spoolpacer-1-{stem}.tmp", "publishing.lock"])
                self.as_attacker(what, lambda: open(os.path.join(spool, name), "ab").close(), spool, [name])
            elif what == "odd":
                # Half a message under a name a console or a log line could
                # choke on: control characters, bytes that are no UTF-8, the
                # longest name a directory takes.
                name = self.rng.choice([f"{stem}\n\x1b[2J\r.hdr", os.fsdecode(b"\xff\xfe" + stem.encode() + b".hdr"),
                                        stem + "x" * (251 - len(stem)) + ".hdr", f"d{stem}\t.smd"])
                self.as_attacker(what, lambda: self.write(os.path.join(spool, name), b"X-Chaos-Attacker: 1\r\n"),
                                 spool, [name])
            elif what == "remove" and [n for n in names if not n.startswith(".")]:
                # Anything it sees: the sticky input lets it remove only its own.
                target = self.rng.choice([n for n in names if not n.startswith(".")])
                self.as_attacker(what, lambda: os.unlink(os.path.join(spool, target)), spool, [])
            elif what == "header" and bodies:
                body = self.rng.choice(bodies)
                name = body[:-4] + ".hdr"
                # The victim's body stays behind if its writer is beaten to
                # its header's name: that pair is the attacker's doing.
                self.as_attacker(what, lambda: self.write(os.path.join(spool, name), b"X-Chaos-Attacker: 1\r\nTo: attacker@example\r\n"), spool, [name, body])
            elif what == "link" and others:
                target = self.rng.choice(others)
                names = [stem + ".hdr", stem + ".eml"]
                def link():
                    self.write(os.path.join(spool, names[0]), b"X-Chaos-Attacker: 1\r\n")
                    os.link(os.path.join(spool, target), os.path.join(spool, names[1]))
                self.as_attacker(what, link, spool, names)
            elif what == "lock" and others:
                target = os.path.join(spool, self.rng.choice(others))
                # Now and then for good: a reader's lock must not hold a
                # message back, not even through the drain.
                hold = 3600 if self.rng.random() < 0.25 else self.rng.uniform(1, 4)
                def lock():
                    import fcntl
                    fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    time.sleep(hold)
                self.as_attacker(what, lock, spool, [], wait=False)

    @staticmethod
    def write(path, data):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        os.close(fd)
        old = time.time() - 600
        os.utime(path, (old, old))

    def as_attacker(self, what, act, spool, names, wait=True):
        # Its names are its own from the moment it tries them.
        self.planted.update(names)
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                act()
                os._exit(0)
            except BaseException:  # noqa: BLE001 - refused: that is the point
                os._exit(1)
        if wait:
            _, status = os.waitpid(pid, 0)
            if status == 0:
                self.done[what] = self.done.get(what, 0) + 1
        else:
            self.holders.append(pid)
            threading.Thread(target=os.waitpid, args=(pid, 0), daemon=True).start()

    def let_go(self):
        for pid in self.holders:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Reader(threading.Thread):
    """Under Wine: a program of the same user opening random files of the
    inputs, the middle spool and the keepings with random sharing, for a
    moment or a few seconds, as scanners and backup programs do."""

    def __init__(self, rng, spools, stop, actor):
        super().__init__(daemon=True)
        self.rng, self.spools, self.stop, self.actor = rng, spools, stop, actor

    def run(self):
        while not self.stop.is_set():
            time.sleep(self.rng.uniform(0.3, 1.5))
            spool = self.rng.choice(self.spools)
            files = []
            for top, dirs, names in os.walk(spool):
                if top != spool and self.rng.random() < 0.5:
                    continue  # the keepings, now and then
                files += [os.path.join(top, n) for n in names]
            if files:
                path = self.rng.choice(files)
                # The mover's locks too, as a scanner of the account's may
                # hold them: with any sharing that lets others read, which
                # scanners and backup agents give. One sharing nothing,
                # first, the mover cannot tell from an earlier release's
                # mover, and takes for one.
                locks = os.path.basename(path) in ("input.lock", "publishing.lock")
                sharing = self.rng.choice(("r", "rw", "rd", "rwd") if locks else Actor.SHARINGS)
                self.actor.hold(path, sharing, self.rng.uniform(200, 4000))


class Mover:
    """One mover of one input, restarted after every kill."""

    def __init__(self, ledger, command, spool, output, logs, name, wine=False):
        self.ledger, self.command, self.spool, self.output = ledger, command, spool, output
        self.wine = wine
        self.logs, self.name = logs, name
        self.process = None
        self.runs = 0
        self.expected = {}  # pid -> the status its signal explains

    def start(self):
        self.runs += 1
        err = open(os.path.join(self.logs, f"{self.name}-{self.runs}.err"), "wb")
        out = open(os.path.join(self.logs, f"{self.name}-{self.runs}.out"), "wb")
        self.started = time.time()
        spool, output = (win(self.spool), win(self.output)) if self.wine else (self.spool, self.output)
        self.process = subprocess.Popen(self.command + [f"i={spool}", f"o={output}", "d=0"],
                                        stdout=out, stderr=err, start_new_session=True,
                                        preexec_fn=die_with_parent)

    def signal(self, number):
        # SIGINT is the orderly stop: the cycle and its pause run out first.
        # (Before its handler is in place, SIGINT ends it as the signal does.)
        self.expected[self.process.pid] = (0, -number) if number == signal.SIGINT else (-number,)
        with self.ledger.lock:
            self.ledger.kills.append(time.time())
        self.process.send_signal(number)

    def check_exit(self, status, expected):
        if status not in expected:
            self.ledger.violation("exit", self.name, f"run {self.runs} ended with {status}, not {expected}")

    def restart_if_dead(self):
        status = self.process.poll()
        if status is None:
            return
        self.check_exit(status, self.expected.get(self.process.pid, ()))
        self.start()


def run(args):
    rng = random.Random(args.seed)
    scratch = args.keep or tempfile.mkdtemp(prefix="spoolpacer-chaos-")
    os.makedirs(scratch, exist_ok=True)
    os.chmod(scratch, 0o755)  # the writers' users reach the spools through it
    inputs = [os.path.join(scratch, "in1"), os.path.join(scratch, "in2")]
    middle = os.path.join(scratch, "mid")
    output = os.path.join(scratch, "out")
    logs = os.path.join(scratch, "logs")
    for d in inputs + [middle, output, logs, os.path.join(scratch, "sources")]:
        os.makedirs(d, exist_ok=True)
    for d in inputs:
        os.chmod(d, 0o1777)
    ledger = Ledger()
    wine = bool(args.actor)
    actor = Actor(args.actor, logs) if wine else None
    command = ([WINE_RUN, args.binary] if wine else [args.binary]) if not args.stand_in else \
        [sys.executable, os.path.abspath(__file__), "--be", args.stand_in, "--"]
    # in1 -> mid -> out, and in2 -> out beside the chain's end.
    movers = [Mover(ledger, command, inputs[0], middle, logs, "mover1", wine),
              Mover(ledger, command, middle, output, logs, "mover2", wine),
              Mover(ledger, command, inputs[1], output, logs, "mover3", wine)]
    paths = {inputs[0]: [inputs[0], middle], inputs[1]: [inputs[1]]}
    for mover in movers:
        mover.start()
    stop_writers = threading.Event()
    stop_consumer = threading.Event()
    root = os.geteuid() == 0 and not wine
    users = [(2001, 0o077), (2002, 0o022)] if root else [(os.geteuid(), 0o077), (os.geteuid(), 0o022)]
    # A header dated ahead is old enough a minute and a half later: none
    # in the last minute, so that the drain need not wait for them.
    ahead_until = time.time() + args.seconds - 60
    writers = [Writer(ledger, random.Random(rng.getrandbits(64)), inputs[n % 2], users[n % 2][0], users[n % 2][1], n,
                      stop_writers, ahead_until, actor)
               for n in range(4)]
    consumer = Consumer(ledger, random.Random(rng.getrandbits(64)), output, stop_consumer, actor, [middle])
    for thread in writers + [consumer]:
        thread.start()
    attacker = Attacker(ledger, random.Random(rng.getrandbits(64)), inputs, stop_writers) if root else None
    if attacker:
        attacker.start()
    reader = Reader(random.Random(rng.getrandbits(64)), inputs + [middle], stop_writers, actor) if wine else None
    if reader:
        reader.start()
    deadline = time.time() + args.seconds
    while time.time() < deadline:
        time.sleep(rng.uniform(1.0, 6.0))
        mover = rng.choice(movers)
        if (mover.process.poll() is None and mover.process.pid not in mover.expected and
                time.time() - mover.started > 1.5):
            mover.signal(rng.choice([signal.SIGKILL, signal.SIGKILL, signal.SIGINT] + ([] if wine else [signal.SIGTERM])))
        for m in movers:
            m.restart_if_dead()
    stop_writers.set()
    for thread in writers + [a for a in (attacker, reader) if a]:
        thread.join()
    began = time.time()
    # Drain: everything written is delivered, or nothing was for --drain
    # seconds. A mover scans once a minute; a restart (a kill, as above)
    # scans at once; a message reaches the chain's second mover a minute
    # old at the earliest.
    last, still, delivering = None, time.time(), time.time()
    while time.time() - delivering < args.drain:
        for m in movers:
            m.restart_if_dead()
        with ledger.lock:
            pending = [i for i in ledger.written if i not in ledger.delivered]
        if not pending:
            break
        if last is not None and len(pending) < len(last):
            delivering = time.time()
        if pending != last:
            last, still = pending, time.time()
        elif time.time() - still > 8:
            # The movers whose inputs hold a pending message, restarted so
            # that they scan at once rather than after their pause.
            with ledger.lock:
                names = {(ledger.written[i][1]) for i in pending}
            for mover in movers:
                try:
                    waiting = names & set(os.listdir(mover.spool))
                except FileNotFoundError:
                    waiting = set()
                if waiting and mover.process.poll() is None and mover.process.pid not in mover.expected:
                    mover.signal(signal.SIGKILL)
            still = time.time()
        time.sleep(1)
    stop_consumer.set()
    consumer.join()
    ledger.phases.append(f"drained in {time.time() - began:.0f} s")
    began = time.time()
    # The cycle in progress finishes first, at a message a second, then its
    # pause: whatever a drain that gave up left in an input adds its time.
    left = {}
    for m in movers:
        m.restart_if_dead()
        left[m.name] = len(os.listdir(m.spool))
        if m.process.pid not in m.expected:
            m.signal(signal.SIGINT)
    for m in movers:
        allowed = 90 + 2 * left[m.name]
        try:
            status = m.process.wait(timeout=allowed)
            m.check_exit(status, m.expected[m.process.pid])
        except subprocess.TimeoutExpired:
            m.process.kill()
            ledger.violation("exit", m.name, f"did not stop in order within {allowed} s of SIGINT")
    ledger.phases.append(f"stopped in {time.time() - began:.0f} s")
    check_end(ledger, paths, output, attacker.planted if attacker else set())
    if attacker:
        attacker.let_go()
    if attacker:
        ledger.phases.append("attacker tried " + ", ".join(f"{k} {v}" for k, v in sorted(attacker.tried.items())) +
                             "; done " + ", ".join(f"{k} {v}" for k, v in sorted(attacker.done.items())))
    ledger.phases.append(f"the movers' directories renamed {consumer.renamed} times, widened {consumer.widened}")
    if actor:
        actor.close()
        ledger.phases.append(f"{actor.holds} files held by Windows readers")
    report(ledger, args, scratch)
    if not ledger.violations and not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return ledger, scratch


def check_end(ledger, paths, output, planted):
    """`paths`: each input, and the spools its messages pass on the way."""
    for ident, (spool, header_name, body_name, _, _) in ledger.written.items():
        times = ledger.delivered.get(ident, [])
        if not times:
            where, kept = [], []
            for passed in paths[spool]:
                where += [os.path.join(passed, n) for n in (header_name, body_name)
                          if os.path.exists(os.path.join(passed, n))]
                for d in os.listdir(passed):
                    if d.startswith((".spoolpacer-keep-", ".moved-")):
                        for top, _, files in os.walk(os.path.join(passed, d)):
                            kept += [os.path.join(top, f) for f in files if f in (header_name, body_name)]
            published = [os.path.join(output, n) for n in (header_name, body_name)
                         if os.path.exists(os.path.join(output, n))]
            # Lost once its body is nowhere: a header alone carries nothing.
            somewhere = [p for p in where + kept + published if os.path.basename(p) == body_name]
            ledger.violation("stuck" if somewhere else "lost", ident,
                             f"never delivered; in the spools: {where or 'nothing'}; kept: {kept or 'nothing'}; "
                             f"in the output, not taken: {published or 'nothing'}")
        for first, second in zip(times, times[1:]):
            if not any(first <= k <= second for k in ledger.kills):
                ledger.violation("duplicate", ident, f"delivered at {first:.3f} and again at {second:.3f} with no kill between")
    # Change times have the kernel's coarse clock: a few milliseconds of
    # grace, no more.
    for spool, times in ledger.published.items():
        times = sorted(times)
        for first, second in zip(times, times[1:]):
            if second - first < 0.98 and not any(first - 0.05 <= k <= second for k in ledger.kills):
                ledger.violation("paced", spool, f"published into {output} {second - first:.3f} s apart, at {first:.3f} and {second:.3f}")
    for spool in sorted({p for passed in paths.values() for p in passed}) + [output]:
        for name in os.listdir(spool):
            path = os.path.join(spool, name)
            # A keeping under its own name or any other a consumer gave it.
            if name.startswith((".spoolpacer-keep-", ".moved-")):
                for top, dirs, files in os.walk(path):
                    for f in files:
                        # (input.holder.new: the holder's name being written when a kill
                        # came; the next mover to take the lock replaces it.)
                        if f not in ("input.lock", "input.holder", "input.holder.new",
                                     "publishing.lock", "idle"):
                            ledger.violation("leftover", name, f"{os.path.join(top, f)} is left in the keeping")
            elif name in planted:
                continue  # the attacker's own, left as planted
            elif name.startswith(".spoolpacer-"):
                ledger.violation("leftover", name, f"{path} is left")
            elif spool != output and not name.endswith(".part"):
                ledger.violation("stuck", name, f"{path} is left in the input")


def report(ledger, args, scratch):
    delivered = sum(len(t) for t in ledger.delivered.values())
    duplicates = sum(len(t) - 1 for t in ledger.delivered.values() if len(t) > 1)
    gaps = [b - a for times in ledger.published.values() for a, b in zip(sorted(times), sorted(times)[1:])
            if not any(a - 0.05 <= k <= b for k in ledger.kills)]
    ledger.phases.append(f"{ledger.reused} written under a name still on its way, "
                         f"{len(gaps)} gaps between one mover's publications with no kill between"
                         + (f", the shortest {min(gaps):.3f} s" if gaps else ""))
    print(f"figure: chaos seed {args.seed}{' (stand-in ' + args.stand_in + ')' if args.stand_in else ''}: "
          f"{len(ledger.written)} messages written, {delivered} deliveries ({duplicates} again), "
          f"{len(ledger.kills)} kills and stops, {len(ledger.violations)} violations; {', '.join(ledger.phases)}")
    for invariant, ident, evidence in ledger.violations:
        print(f"VIOLATION {invariant}: {ident}: {evidence}")
    if ledger.violations and not args.expect:
        print(f"logs kept in {scratch}; run again with --seed {args.seed}")


# ---- stand-ins for the test of the test: each breaks one promise --------

def be(name, argv):
    """Runs as a broken mover over i= o= from `argv`, forever."""
    opts = dict(a.split("=", 1) for a in argv)
    spool, output = opts["i"], opts["o"]
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    rng = random.Random(1)
    while True:
        for header_name in sorted(os.listdir(spool)):
            if header_name.endswith(".hdr"):
                body_name = header_name[:-4] + ".eml"
            elif header_name.endswith(".smd") and header_name[0] in "qQ":
                body_name = "d" + header_name[1:]
            else:
                continue
            try:
                move(name, rng, spool, output, header_name, body_name)
            except OSError:
                pass  # taken or changed meanwhile: looked at again next time
        time.sleep(0.5)


def move(name, rng, spool, output, header_name, body_name):
    """One message as the broken mover `name` moves it."""
    h, b = os.path.join(spool, header_name), os.path.join(spool, body_name)
    if not os.path.exists(b) or time.time() - os.stat(b).st_mtime < 5:
        return
    if name == "stuck" and zlib.crc32(header_name.encode()) % 3 == 0:
        return
    data = open(b, "rb").read()
    if name == "mixed":
        data = b"id someone-else\n" + data.split(b"\n", 1)[-1]
    if name == "partial":
        data = data[: len(data) // 2]
    out_b = os.path.join(output, body_name)
    with open(out_b, "wb") as f:
        f.write(data)
    os.chmod(out_b, 0o644 if name == "disclosed" else os.stat(b).st_mode & 0o777)
    header = open(h, "rb").read()
    lines = [l for l in header.split(b"\r\n") if not l.startswith(b"decludeWt: ")]
    with open(os.path.join(output, header_name), "wb") as f:
        f.write(b"\r\n".join(lines))
    if name == "leftover":
        open(os.path.join(output, f".spoolpacer-0-{rng.getrandbits(16)}.tmp"), "wb").close()
    if name != "duplicate" or rng.random() < 0.5:
        os.unlink(b)
        os.unlink(h)
    if name == "lost":
        os.unlink(out_b)
    if name == "exit" and rng.random() < 0.3:
        os._exit(3)
    time.sleep(0.05 if name == "paced" else 1.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--drain", type=float, default=150,
                        help="give the drain up once nothing was delivered for this long")
    parser.add_argument("--keep", help="keep the spools and logs in this folder")
    parser.add_argument("--actor", help="the Win32 actor: --binary is then spoolpacer.exe, run under Wine")
    parser.add_argument("--stand-in", choices=["lost", "mixed", "partial", "disclosed", "duplicate", "stuck", "leftover", "exit", "paced"])
    parser.add_argument("--expect", help="succeed only if exactly this invariant is violated")
    parser.add_argument("--be", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    if args.be:
        be(args.be, [a for a in rest if a != "--"])
        return 0
    if args.seed is None:
        args.seed = random.randrange(1 << 31)
    ledger, scratch = run(args)
    found = {v[0] for v in ledger.violations}
    if args.expect:
        ok = args.expect in found
        print(f"test of the test: the {args.expect} stand-in {'was' if ok else 'was NOT'} caught ({sorted(found)})")
        if ok and not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)  # its logs say only what was meant to fail
        return 0 if ok else 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
