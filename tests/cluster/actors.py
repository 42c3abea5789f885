"""What writers, consumers and an inspector do on a host of the cluster,
through that host's own mount of the volume. Run inside a host:

  actors.py write SPOOL FIRST COUNT [KIND]   COUNT messages with ids FIRST..,
      dated two minutes back (old enough for d=0); KIND is "hdr" (X.hdr and
      X.eml), "smd" (qX.smd or QX.smd and dX.smd) or "mixed" (both); names
      are m<id> unless COLLIDE is set in the environment, when every message
      of a kind takes the same name
  actors.py consume SPOOL SECONDS   takes pairs as a consumer does for
      SECONDS, then prints one JSON object: the ids taken, mixed pairs seen
  actors.py inspect SPOOL...   prints one JSON object per spool: the names in
      it, and the files in its keepings
  actors.py lock PATH SECONDS   holds an exclusive flock on PATH, as a writer
      not done with it does; prints "locked" once it holds it
  actors.py slowly SPOOL ID SECONDS   writes message ID's header (dated two
      minutes back) and half its body, holds the body open for SECONDS, then
      writes the rest; prints "paused" once the first half is written

Every message carries its id in both files: "X-Id: <id>" in the header and
"id <id>" as the body's first line, followed by filler that makes it whole
only at its full length.
"""

import json
import os
import sys
import time


def body_of(ident):
    return (f"id {ident}\n" + "filler line of a body that must arrive whole\n" * 50).encode()


def header_of(ident):
    return f"To: someone@example\r\nX-Id: {ident}\r\n".encode()


def write(spool, first, count, kind):
    old = time.time() - 120
    for ident in range(first, first + count):
        shape = kind if kind != "mixed" else ("hdr" if ident % 2 else "smd")
        stem = "x" if os.environ.get("COLLIDE") else f"m{ident}"
        if shape == "hdr":
            names = (f"{stem}.eml", f"{stem}.hdr")
        else:
            names = (f"d{stem}.smd", ("q" if ident % 4 < 2 else "Q") + f"{stem}.smd")
        for name, data in zip(names, (body_of(ident), header_of(ident))):
            path = os.path.join(spool, name)
            with open(path, "wb") as file:
                file.write(data)
            os.utime(path, (old, old))


def lock(path, seconds):
    import fcntl
    with open(path, "rb+") as file:
        fcntl.flock(file.fileno(), fcntl.LOCK_EX)
        print("locked", flush=True)
        time.sleep(seconds)


def slowly(spool, ident, seconds):
    old = time.time() - 120
    header = os.path.join(spool, f"m{ident}.hdr")
    with open(header, "wb") as file:
        file.write(header_of(ident))
    os.utime(header, (old, old))
    body = body_of(ident)
    with open(os.path.join(spool, f"m{ident}.eml"), "wb") as file:
        file.write(body[: len(body) // 2])
        file.flush()
        print("paused", flush=True)
        time.sleep(seconds)
        file.write(body[len(body) // 2:])


def body_name(header_name):
    if header_name.endswith(".hdr"):
        return header_name[:-4] + ".eml"
    if header_name.endswith(".smd") and header_name[0] in "qQ":
        return "d" + header_name[1:]
    return None


def consume(spool, seconds):
    taken, mixed, partial = [], [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for name in sorted(os.listdir(spool)):
            body = body_name(name)
            if name.startswith(".") or body is None:
                continue
            hpath, bpath = os.path.join(spool, name), os.path.join(spool, body)
            try:
                with open(hpath, "rb") as h:
                    hstat = os.fstat(h.fileno())
                    header = h.read()
                with open(bpath, "rb") as b:
                    bstat = os.fstat(b.fileno())
                    data = b.read()
                # Still the pair that was read: otherwise a newer message
                # took the names meanwhile, and the next look takes that.
                if os.stat(hpath).st_ino != hstat.st_ino or os.stat(bpath).st_ino != bstat.st_ino:
                    continue
                os.remove(hpath)
                os.remove(bpath)
            except FileNotFoundError:
                continue
            ident = header.decode(errors="replace").split("X-Id: ")[-1].strip()
            if not data.startswith(f"id {ident}\n".encode()):
                mixed.append(f"{name}: header of {ident}, body {data[:12]!r}")
            elif data != body_of(int(ident)):
                partial.append(f"{body}: {len(data)} bytes")
            taken.append(int(ident))
        time.sleep(0.1)
    print(json.dumps({"taken": taken, "mixed": mixed, "partial": partial}))


def inspect(spools):
    report = {}
    for spool in spools:
        names = sorted(os.listdir(spool))
        kept = []
        for name in names:
            if name.startswith(".spoolpacer-keep-"):
                for top, _, files in os.walk(os.path.join(spool, name)):
                    kept += [os.path.relpath(os.path.join(top, f), spool) for f in files]
        report[spool] = {"names": names, "kept": sorted(kept)}
    print(json.dumps(report))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "write":
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
              sys.argv[5] if len(sys.argv) > 5 else "hdr")
    elif command == "consume":
        consume(sys.argv[2], float(sys.argv[3]))
    elif command == "inspect":
        inspect(sys.argv[2:])
    elif command == "lock":
        lock(sys.argv[2], float(sys.argv[3]))
    elif command == "slowly":
        slowly(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit(f"unknown command {command}")
