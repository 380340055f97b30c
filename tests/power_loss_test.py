#!/usr/bin/env python3
"""Power loss at every point of a sequence of runs, under the strictest model: every write and
every name change that no successful flush covered is lost.

Each run of the sequence is recorded with strace (its file operations below the test's folder,
with their data). For every point between two operations, the folder is rebuilt as a power cut
there would leave it: a file keeps the writes up to its last flush (fsync or fdatasync of the
file) before the cut, a folder keeps the names made, renamed and removed in it up to its last
flush before the cut, and a name whose file was never flushed keeps an empty file. hostreg then
reads the rebuilt store, which must open, and every value that a run which exited 0 before the
cut wrote must be there (or the value of the run that was under way at the cut). As root, a
second sequence writes the machine store (its creation, adds, a reporter run, an import, a run
whose flush of the copy fails), and what is read is the copy it publishes for everyone else, as
a user reads it: in every state it opens and is whole, and once root has run again it holds
every value of a root run that exited 0 before the cut.

Usage: power_loss_test.py HOSTREG STORAGE_REPORTER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HOSTREG, REPORTER = sys.argv[1], sys.argv[2]
CALLS = ("openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,"
         "unlinkat,link,linkat,mkdir,mkdirat,close")
REPORT = re.compile(r"^(-?[0-9]+\.[0-9]{3};){3}$")


def unescape(text):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


def record(argv, env, trace, inject=()):
    """Runs argv under strace, with its faults injected; its exit status with whether it warned,
    and its file operations in order (a failed one does nothing)."""
    full = ["strace", "-xx", "-y", "-s", "4194304", "-o", trace, "-e", "trace=" + CALLS]
    full += [arg for fault in inject for arg in ("-e", fault)] + argv
    run = subprocess.run(full, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    status = (run.returncode, b"warning:" in run.stderr)
    ops = []
    for line in open(trace, encoding="latin-1"):
        m = re.match(r"(\w+)\((.*)\)\s+= (-?\d+)", line)
        if not m or int(m.group(3)) < 0:
            continue
        call, args = m.group(1), m.group(2)
        strings = [unescape(s).decode("latin-1") for s in re.findall(r'"((?:\\x[0-9a-f]{2})*)"', args)]
        fds = [unescape(s).decode("latin-1") for s in re.findall(r"\d+<((?:\\x[0-9a-f]{2})*)>", args)]
        result_path = re.search(r"= \d+<((?:\\x[0-9a-f]{2})*)>", line)
        numbers = re.findall(r",\s*(\d+)(?=,|$)", args)
        if call == "openat":
            path = unescape(result_path.group(1)).decode("latin-1") if result_path else strings[0]
            ops.append(("open", path, "O_CREAT" in args, "O_TRUNC" in args, int(m.group(3))))
        elif call in ("pwrite64", "write"):
            data = unescape(re.search(r'"((?:\\x[0-9a-f]{2})*)"', args).group(1))
            offset = int(numbers[-1]) if call == "pwrite64" else None
            ops.append(("write", fds[0], data, offset))
        elif call == "ftruncate":
            ops.append(("truncate", fds[0], int(numbers[-1])))
        elif call in ("fsync", "fdatasync"):
            ops.append(("flush", fds[0]))
        elif call.startswith("rename"):
            ops.append(("rename", strings[0], strings[1]))
        elif call == "unlink":
            ops.append(("unlink", strings[0]))
        elif call == "unlinkat":
            folder = fds[0] if fds else ""
            ops.append(("unlink", os.path.join(folder, strings[0])))
        elif call in ("link", "linkat"):
            ops.append(("link", strings[0], strings[1]))
        elif call in ("mkdir", "mkdirat"):
            ops.append(("mkdir", strings[0]))
    return status, ops


class FileSystem:
    """The files below root as the runs changed them, and as a power cut would leave them."""

    def __init__(self, root):
        self.root = root
        self.names = {}  # path -> inode (an int), or "dir"
        self.inodes = {}  # inode -> bytearray, now
        self.flushed = {}  # inode -> bytes at its last flush
        self.durable_names = {}  # path -> inode or "dir", as the last flushes of folders left them
        self.offsets = {}  # (path, fd) -> offset of write()
        self.next_inode = 0
        self.names[root] = self.durable_names[root] = "dir"

    def mine(self, path):
        return path == self.root or path.startswith(self.root + "/")

    def new_inode(self, data=b""):
        self.next_inode += 1
        self.inodes[self.next_inode] = bytearray(data)
        self.flushed[self.next_inode] = bytes(data)
        return self.next_inode

    def apply(self, op):
        kind = op[0]
        if kind == "open":
            _, path, create, truncate, fd = op
            if not self.mine(path):
                return
            if path not in self.names and create:
                self.names[path] = self.new_inode()
            if truncate and isinstance(self.names.get(path), int):
                self.inodes[self.names[path]][:] = b""
            self.offsets[fd] = 0
        elif kind == "write":
            _, path, data, offset = op
            inode = self.names.get(path)
            if not isinstance(inode, int):
                return
            content = self.inodes[inode]
            at = offset if offset is not None else len(content)
            if len(content) < at:
                content.extend(b"\0" * (at - len(content)))
            content[at:at + len(data)] = data
        elif kind == "truncate":
            inode = self.names.get(op[1])
            if isinstance(inode, int):
                content = self.inodes[inode]
                del content[op[2]:]
                content.extend(b"\0" * (op[2] - len(content)))
        elif kind == "flush":
            path = op[1]
            if not self.mine(path):
                return
            if self.names.get(path) == "dir":
                self.flush_folder(path)
            elif isinstance(self.names.get(path), int):
                inode = self.names[path]
                self.flushed[inode] = bytes(self.inodes[inode])
        elif kind == "rename" and self.mine(op[1]):
            self.names[op[2]] = self.names.pop(op[1])
        elif kind == "unlink" and self.mine(op[1]):
            self.names.pop(op[1], None)
        elif kind == "link" and self.mine(op[1]):
            self.names[op[2]] = self.names[op[1]]
        elif kind == "mkdir" and self.mine(op[1]):
            self.names[op[1]] = "dir"

    def flush_folder(self, folder):
        """The names in folder, as they are now, become durable."""
        for path in [p for p in self.durable_names if os.path.dirname(p) == folder]:
            del self.durable_names[path]
        for path, inode in self.names.items():
            if os.path.dirname(path) == folder:
                self.durable_names[path] = inode

    def rebuild(self, into):
        """Writes the durable state below root into the folder into."""
        os.makedirs(into, exist_ok=True)
        present, written = {}, {}

        def reachable(path):
            while path != self.root:
                if path not in self.durable_names:
                    return False
                path = os.path.dirname(path)
            return True

        for path, inode in sorted(self.durable_names.items()):
            if path == self.root or not reachable(path):
                continue
            target = os.path.join(into, os.path.relpath(path, self.root))
            if inode == "dir":
                os.makedirs(target, exist_ok=True)
            elif inode in written:  # a second name of one file
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.link(written[inode], target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(self.flushed[inode])
                written[inode] = target
                present[path] = True
        return present


def replay(work, label, runs, env, grow_before, read):
    """Records runs, then checks every crash state of them: read(rebuilt, failures) lists the
    rebuilt store's key, which must succeed, and every value of it that a run which exited 0
    wrote must be there. It may list it twice, as (what, output, whether runs that warned count):
    before root's next run, the values are promised as the last run that did not warn left them. A list of
    failures, and the number of states. A run is (argv, the value it writes as (name, data) or
    None, and optionally strace's faults to inject)."""
    root = os.path.join(work, "root")
    measured = os.path.join(work, "measured")
    timeline = []  # ("op", op) and ("exit", run index, status)
    warned = []
    for i, run in enumerate(runs):
        argv = run[0]
        if i == grow_before:  # a change of the figures, so that the reporter writes again
            with open(os.path.join(measured, "grow-" + label), "wb") as f:
                f.write(b"\1" * (8 << 20))
                os.fsync(f.fileno())
        status, ops = record(argv, env, os.path.join(work, "trace-%s-%d.txt" % (label, i)),
                             run[2] if len(run) > 2 else ())
        if status[0] != 0:
            sys.exit("power_loss_test: %s run %d (%s) exited %d" % (label, i, " ".join(argv[1:]), status[0]))
        warned.append(status[1])
        timeline += [("op", op) for op in ops]
        timeline.append(("exit", i))

    failures, states = [], 0
    fs = FileSystem(root)
    done = -1  # the last run that exited before the cut
    for point in range(len(timeline) + 1):
        if point > 0:
            event = timeline[point - 1]
            if event[0] == "op":
                fs.apply(event[1])
            else:
                done = event[1]
        states += 1
        expected = {}  # name -> the data that may be there
        for i in range(done + 1):
            if runs[i][1]:
                name, data = runs[i][1]
                expected[name] = {data}
        if done + 1 < len(runs) and runs[done + 1][1]:  # the run under way may have committed
            name, data = runs[done + 1][1]
            expected.setdefault(name, set()).add(data)
        if not any(done >= i and runs[i][1] for i in range(len(runs))):
            continue  # nothing was promised yet
        rebuilt = os.path.join(work, "state-%s-%d" % (label, point))
        fs.rebuild(rebuilt)
        where = "%s: cut at %d of %d, after run %d" % (label, point, len(timeline), done)
        problems = []
        reads = read(rebuilt, problems)
        failures += ["%s: %s" % (where, problem) for problem in problems]
        for what, out, with_warned in reads if isinstance(reads, list) else [("", reads, True)]:
            if out.returncode != 0:
                failures.append("%s%s: hostreg query fails: %s" % (where, what, out.stderr.strip()))
                continue
            found = dict(re.findall(r"^    ([\w()]+)    REG_SZ    (.*)$", out.stdout, re.M))
            for name, allowed in expected.items():
                writers = [i for i in range(done + 1) if runs[i][1] and runs[i][1][0] == name]
                if not with_warned:  # as the last run that did not warn left the copy
                    last = max([i for i in range(done + 1) if not warned[i]], default=-1)
                    trusted = [i for i in writers if i <= last]
                    if not trusted:
                        continue
                    allowed = allowed | {runs[i][1][1] for i in writers if i >= trusted[-1]}
                if not writers:
                    continue
                value = found.get(name)
                ok = value is not None and (value in allowed or (None in allowed and REPORT.match(value)))
                if not ok:
                    failures.append("%s%s: %s is %r, not one of %r"
                                    % (where, what, name, value, sorted(map(str, allowed))))
        shutil.rmtree(rebuilt)
    return failures, states


def main():
    work = tempfile.mkdtemp(prefix="power-loss-")
    os.chmod(work, 0o700)
    root = os.path.join(work, "root")
    os.mkdir(root, 0o700)
    measured = os.path.join(work, "measured")
    os.mkdir(measured)
    store = os.path.join(root, "state", "hostreg", "registry.db")
    reg_file = os.path.join(work, "b.reg")
    with open(reg_file, "w") as f:
        f.write('REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\P]\n"B"="from the file"\n')
    env = dict(os.environ, HOSTREG_PATH=store, ASAN_OPTIONS="detect_leaks=0")
    # The runs, and the value each one writes: (name, data), data None for the reporter's figures.
    runs = [
        ([HOSTREG, "query", "HKCU\\Software"], None),  # makes the store and its log, reading
        ([HOSTREG, "add", "HKCU\\Software\\P", "/v", "A", "/d", "1", "/f"], ("A", "1")),
        ([REPORTER, measured, "HKCU", "Software\\P", "R"], ("R", None)),
        ([HOSTREG, "add", "HKCU\\Software\\P", "/v", "A", "/d", "2", "/f"], ("A", "2")),
        ([HOSTREG, "import", reg_file], ("B", "from the file")),
        ([REPORTER, measured, "HKCU", "Software\\P", "R"], ("R", None)),
    ]
    def read_user_store(rebuilt, problems):
        return subprocess.run([HOSTREG, "query", "HKCU\\Software\\P"], capture_output=True, text=True,
                              env=dict(env, HOSTREG_PATH=os.path.join(rebuilt, os.path.relpath(store, root))))

    failures, states = replay(work, "user", runs, env, 5, read_user_store)
    if os.geteuid() == 0:
        # Root's machine store, read through the copy it publishes for everyone else, as a user
        # (nobody) reads it: the folders on the way are root's and open to everyone.
        os.chmod(work, 0o755)
        os.chmod(root, 0o755)
        machine = os.path.join(root, "machine", "machine.db")
        hklm_file = os.path.join(work, "m.reg")
        with open(hklm_file, "w") as f:
            f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\P]\n"B"="from the file"\n')
        machine_env = dict(os.environ, HOSTREG_PATH="", HOSTREG_MACHINE_PATH=machine,
                           XDG_STATE_HOME=os.path.join(work, "home"), ASAN_OPTIONS="detect_leaks=0")
        machine_runs = [
            # The store's creation, and the first copies, built whole.
            ([HOSTREG, "add", "HKLM\\Software\\P", "/f"], ("(Default)", "")),
            ([HOSTREG, "add", "HKLM\\Software\\P", "/v", "A", "/d", "1", "/f"], ("A", "1")),
            ([REPORTER, measured, "HKLM", "Software\\P", "R"], ("R", None)),
            ([HOSTREG, "add", "HKLM\\Software\\P", "/v", "A", "/d", "2", "/f"], ("A", "2")),
            ([HOSTREG, "import", hklm_file], ("B", "from the file")),
            # The copy's flush, in place, and then its rebuild's fail: the run exits 0, the copy
            # behind, which root's next run brings up to date.
            ([HOSTREG, "add", "HKLM\\Software\\P", "/v", "A", "/d", "3", "/f"], ("A", "3"),
             ("inject=fdatasync:error=EIO:when=2+", "inject=fsync:error=EIO")),
            ([HOSTREG, "query", "HKLM\\Software\\P"], None),  # a read that publishes it
            ([HOSTREG, "add", "HKLM\\Software\\P", "/v", "A", "/d", "4", "/f"], ("A", "4")),
        ]
        relative = os.path.relpath(machine, root)
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # The user runs a copy where every user can reach it, wherever the checkout is (a clone
        # in /root is 0700).
        user_hostreg = os.path.join(work, "hostreg")
        shutil.copy(HOSTREG, user_hostreg)
        os.chmod(user_hostreg, 0o755)

        def read_copy(rebuilt, problems):
            rebuilt_env = dict(machine_env, HOSTREG_MACHINE_PATH=os.path.join(rebuilt, relative),
                               XDG_STATE_HOME="/nonexistent")
            os.chmod(rebuilt, 0o755)
            copy = os.path.join(rebuilt, relative) + "-published"
            reads = []
            if os.path.exists(copy):
                first = subprocess.run(as_user + [user_hostreg, "query", "HKLM\\Software\\P"],
                                       capture_output=True, text=True, env=rebuilt_env)
                reads.append((", before root's next run", first, False))
                check = subprocess.run(["sqlite3", "file:%s?immutable=1" % copy, "PRAGMA integrity_check"],
                                       capture_output=True, text=True)
                if check.stdout.strip() != "ok":
                    problems.append("the copy is malformed: " + (check.stdout + check.stderr).strip())
            settle = subprocess.run([HOSTREG, "query", "HKLM\\Software"], capture_output=True,
                                    text=True, env=rebuilt_env)
            if settle.returncode != 0:
                problems.append("root's next run fails: " + settle.stderr.strip())
            return reads + [(", after root's next run",
                             subprocess.run(as_user + [user_hostreg, "query", "HKLM\\Software\\P"],
                                            capture_output=True, text=True, env=rebuilt_env), True)]

        more, more_states = replay(work, "machine", machine_runs, machine_env, -1, read_copy)
        failures += more
        states += more_states
    else:
        print("power_loss_test: the machine store's sequence needs root; skipped")
    shutil.rmtree(work)
    if failures:
        print("power_loss_test: %d of %d crash states lose what a run that exited 0 wrote:" % (len(failures), states))
        for failure in failures[:10]:
            print("  " + failure)
        sys.exit(1)
    print("power_loss_test: %d crash states, every value that a run exiting 0 wrote is there" % states)


main()
