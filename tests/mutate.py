#!/usr/bin/env python3
"""Mutation testing: each mutation below is a fault a real change could make to a safeguard.
Applied one at a time to a copy of the source, built, and run against the tests that guard that
code; a mutation is caught when one of them fails (or the build's own checks refuse it).

Usage: tests/mutate.py [NAME-PART ...]   (every mutation, or those whose names contain a part)
The copy and its build live in a temporary folder; the source tree is never touched. Some guards
need root (the machine store, a second user), as the suite's own tests do; without it their
mutations are reported as not tried. Slow: a build and a test run for each mutation.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def gtest(binary):
    """A guard of the cases of the test binary that a filter names."""
    return lambda filter_: ["tests/" + binary, "--gtest_filter=" + filter_]


reliability, host_layer, hostreg = (gtest(b) for b in ("reliability_test", "host_layer_test",
                                                       "hostreg_test"))


POWER_LOSS = ["python3", "{source}/tests/power_loss_test.py", "hostreg", "storage-reporter"]
USERS = ["{source}/tests/users_test.sh", "hostreg"]
HIVEX = ["{source}/tests/hivex_test.sh", "hostreg"]
SAMBA = ["{source}/tests/samba_test.sh", "hostreg"]
SETTINGS = ["{source}/tests/settings_test.sh", "{source}/systemd/publish.in"]

# name, file, the text as it is (exactly once in the file), the fault, the guards, and whether
# the guards need root.
MUTATIONS = [
    ("the flush mark cleared when the settle's flush failed", "host/store/queue.cpp",
     "    if (error == ERROR_SUCCESS && state.flush_owed) MarkOwed(*queue, kFlush, false);",
     "    if (state.flush_owed) MarkOwed(*queue, kFlush, false);",
     [reliability("*AChangeWhoseFlushFailed*")], False),
    ("the commit's flush mark never set", "host/store/transactions.cpp",
     "    if (queued_) MarkOwed(queued_->queue, kFlush, true);", "",
     [reliability("*AChangeWhoseFlushFailed*")], False),
    ("the copy's commit not compared with the store's at root's open", "host/store/store.cpp",
     "    bool behind = store->publishes && CopyIsBehind(store->db, store->path, &store->queue, state);",
     "    bool behind = false;",
     [reliability("*AFailedPublication*"), POWER_LOSS], True),
    ("the copy built anew at every write", "host/store/copies.cpp",
     "    if (!in_place || !Update(target, *publication)) error",
     "    if (!in_place || !Update(target, *publication) || true) error",
     [reliability("*TheCopyFollowsEveryChange*")], True),
    ("the current copy's changes not applied to a copy two commits behind", "host/store/copies.cpp",
     "    if (leads && at == commit - 2) rc = Apply(copy, earlier);", "",
     [reliability("*TheCopyFollowsEveryChange*")], True),
    ("a copy two commits behind given the last commit's changes alone", "host/store/copies.cpp",
     "(at == commit - 2 && !earlier.empty())", "(at == commit - 2)",
     [reliability("*AChangeTooBigToKeep*")], True),
    ("a reader's pin not checked again after SQLite's open of the copy", "host/store/store.cpp",
     "        if (db && StillCurrent(pin, path)) {", "        if (db) {",
     [host_layer("HostCalls.AReaderReadsTheCopyItPinned*")], True),
    ("the copy changed in place outside the writers' turn", "host/store/copies.cpp",
     "    bool in_place = queue->held && !state.switch_owed &&",
     "    bool in_place = !state.switch_owed &&",
     [reliability("*InPlaceOnlyInTheWritersTurn*")], True),
    ("the copy changed in place while it has a second name", "host/store/copies.cpp",
     " && st.st_nlink == 1 &&", " &&",
     [reliability("*InPlaceOnlyInTheWritersTurn*")], True),
    ("a switch's owed folder flush left to the next switch", "host/store/store.cpp",
     "    bool switch_owed = store->publishes && state.switch_owed;",
     "    bool switch_owed = false;", [reliability("*AFailedPublication*")], True),
    ("a FIFO at the copy's name opened", "host/store/copies.cpp",
     "    if (system_calls.lstat(published.c_str(), &st) != 0 || NotARegularFile(st)) return false;",
     "    if (system_calls.lstat(published.c_str(), &st) != 0) return false;",
     [reliability("*AFifoOrFolderAtACopysName*")], True),
    ("a copy that a reader holds changed in place", "host/store/copies.cpp",
     "                   system_calls.lock(fd, F_OFD_SETLK, &lock) == 0 &&",
     "                   (system_calls.lock(fd, F_OFD_SETLK, &lock) == 0 || true) &&",
     [reliability("*TheCopyFollowsEveryChange*")], True),
    ("the copy's hint trusted whatever it names", "host/store/copies.cpp",
     "    if (state.hinted && SameHint(state.hint, current)) return true;",
     "    if (state.hinted && (SameHint(state.hint, current) || true)) return true;",
     [reliability("*AFailedPublication*")], True),
    ("a copy changed in place while the last switch's flush is owed", "host/store/copies.cpp",
     "    bool in_place = queue->held && !state.switch_owed &&",
     "    bool in_place = queue->held && (!state.switch_owed || true) &&",
     [reliability("*AFailedPublication*")], True),
    ("an older version's journal played back into the copy changed in place", "host/store/copies.cpp",
     "    system_calls.unlink((target + \"-journal\").c_str());", "",
     [reliability("*TheCopyFollowsEveryChange*")], True),
    ("the copy changed in place switched to without its flush", "host/store/copies.cpp",
     " && system_calls.fdatasync(fd) == 0;", ";",
     [POWER_LOSS], True),
    ("the copy renamed into place without its flush", "host/store/copies.cpp",
     "    if (error == ERROR_SUCCESS) error = Flush(temporary, false);", "",
     [POWER_LOSS], True),
    ("no flush of the folder after the copy's switch", "host/store/copies.cpp",
     "    LONG error = FlushFolder(Folder(published));",
     "    LONG error = published.empty() ? FlushFolder(Folder(published)) : ERROR_SUCCESS;",
     [POWER_LOSS], True),
    ("a 5.00 file's hex strings read as ANSI text, as Wine reads them", "hostreg/import.cpp",
     "    if (regedit4 &&\n", "    if ((regedit4 || true) &&\n", [HIVEX], False),
    ("no flush of a new log's folder", "host/store/vfs.cpp",
     "    if ((rc = FlushFolderOf(name)) != SQLITE_OK && file->pMethods) {",
     "    if (false && (rc = FlushFolderOf(name)) != SQLITE_OK && file->pMethods) {",
     [POWER_LOSS], False),
    ("every writer draws ticket 0", "host/store/queue.cpp",
     "    uint64_t ticket = Counter(fd, kTicketsAt);", "    uint64_t ticket = 0;",
     [reliability("*ServedInTheOrder*")], False),
    ("a slot freed by a writer that gave up taken for a turn", "host/store/queue.cpp",
     "        if (Counter(fd, kServingAt) >= before) return ERROR_SUCCESS;",
     "        return ERROR_SUCCESS;",
     [reliability("*DoesNotMove*")], False),
    ("a writer that gives up keeps its place", "host/store/queue.cpp",
     "    if ((error = WaitForTurn(fd, ticket, path, timeout_milliseconds, arrived)) != ERROR_SUCCESS) {\n        Unlock(fd, Slot(ticket));",
     "    if ((error = WaitForTurn(fd, ticket, path, timeout_milliseconds, arrived)) != ERROR_SUCCESS) {",
     [host_layer("HostCalls.AWriterThatGivesUp*")], False),
    ("a turn that begins is not a move of the queue", "host/store/queue.cpp",
     "    uint64_t moved[2] = {ticket, Now()};", "    uint64_t moved[2] = {ticket, 0};",
     [reliability("*ServedInTheOrder*")], False),
    ("a sticky folder of any owner above the store passes", "host/store/trust.cpp",
     "        bool sticky_of_roots = st.st_uid == 0 && (st.st_mode & S_ISVTX);",
     "        bool sticky_of_roots = (st.st_mode & S_ISVTX) != 0;",
     [reliability("*EveryFolder*")], True),
    ("another user's symbolic link followed to the store's folder", "host/store/store_path.cpp",
     "        if ((st.st_uid != system_calls.geteuid() && st.st_uid != 0) || ++links > 40) return false;",
     "        if (++links > 40) return false;",
     [reliability("*EveryFolder*")], True),
    ("a store's -wal not checked", "host/store/trust.cpp",
     '    if (error == ERROR_SUCCESS && with_log) error = CheckCompanion(path + "-wal");', "",
     [host_layer("HostCalls.FilesAnotherUserCouldControl*"), reliability("*FilesAnotherUser*")],
     False),
    ("the machine store's old 0644 files left as they are", "host/store/store.cpp",
     "    if (error == ERROR_SUCCESS && machine) error = KeepRootsAlone(path);",
     "    if (error == ERROR_SUCCESS && machine && false) error = KeepRootsAlone(path);",
     [reliability("*AFailedPublication*")], True),
    ("a failed unlock of the log's index not tried again", "host/store/vfs.cpp",
     "    if ((rc = base->xShmLock(file, offset, n, flags)) == SQLITE_OK) return rc;\n", "",
     [reliability("*AFailedLockCall*")], True),
    ("a twice failed unlock of the log's index leaves later locks to wait", "host/store/vfs.cpp",
     "        if (f == file && !(flags & SQLITE_SHM_UNLOCK)) return SQLITE_IOERR_SHMLOCK;",
     "        if (f == file && !(flags & SQLITE_SHM_UNLOCK) && false) return SQLITE_IOERR_SHMLOCK;",
     [reliability("*AFailedLockCall*")], True),
    ("a writer behind a stopped one gives up without waiting its time", "host/store/queue.cpp",
     "        if (now >= moved + timeout)", "        if (now + timeout >= moved + timeout)",
     [host_layer("HostCalls.AWriterWaits*")], False),
    ("downgrade: a damaged store taken back as sound", "host/store/layout.cpp",
     "    if (rc == SQLITE_OK && *version == 3) rc = QuickCheck(db);",
     "    if (false) rc = QuickCheck(db);", [host_layer("HostCalls.AStoreGoesBack*")], False),
    ("HKU: the reader keeps root's rights", "host/users/user_tree.cpp",
     "    if (!BecomeUser(*reader->owner) || !Limit()) {",
     "    if ((false && !BecomeUser(*reader->owner)) || !Limit()) {", [USERS], True),
    ("HKU: the reader's limits not set", "host/users/user_tree.cpp",
     "    if (!BecomeUser(*reader->owner) || !Limit()) {",
     "    if (!BecomeUser(*reader->owner) || (false && !Limit())) {",
     [host_layer("UserTrees.EachStepOfTheReader*")], True),
    ("HKU: the reader's address space not limited", "host/users/user_tree.cpp",
     "    if (system_calls.setrlimit(RLIMIT_AS, &space) != 0) return false;", "",
     [host_layer("UserTrees.EachStepOfTheReader*")], True),
    ("HKU: root's supplementary groups kept in the reader", "host/users/user_tree.cpp",
     "    if (call.initgroups(owner.name.c_str(), owner.gid) != 0 && call.setgroups(1, &owner.gid) != 0)\n        return false;\n",
     "", [host_layer("UserTrees.EachStepOfTheReader*")], True),
    ("HKU: the schema of a user's store not checked", "host/users/user_tree.cpp",
     "    if (rc == SQLITE_OK) rc = reader_schema_check(db, &why);", "",
     [host_layer("UserTrees.*")], False),
    ("HKU: a view of a user's store run by the reader", "host/users/user_tree.cpp",
     "    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);", "",
     [host_layer("UserTrees.SqlitesDefences*")], False),
    ("HKU: the reader's connection not defensive", "host/users/user_tree.cpp",
     "    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);", "",
     [host_layer("UserTrees.EachOfSqlitesDefences*")], False),
    ("HKU: the schema of a user's store trusted", "host/users/user_tree.cpp",
     "    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);", "",
     [host_layer("UserTrees.EachOfSqlitesDefences*")], False),
    ("HKU: the reader's values of any length", "host/users/user_tree.cpp",
     "    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, (int)kMaxTreeAnswerBytes);", "",
     [host_layer("UserTrees.EachOfSqlitesDefences*")], False),
    ("HKU: the reader's statements without a time", "host/users/user_tree.cpp",
     "    sqlite3_progress_handler(db, 1000, PastDeadline, deadline);",
     "    sqlite3_progress_handler(db, 0, PastDeadline, deadline);",
     [host_layer("UserTrees.EachOfSqlitesDefences*")], False),
    ("HKU: the reader's connection may write", "host/users/user_tree.cpp",
     '    return sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);',
     "    return SQLITE_OK;", [host_layer("UserTrees.EachOfSqlitesDefences*")], False),
    ("HKU: the check and the answer from two reads of the store", "host/users/user_tree.cpp",
     '    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);\n'
     '    if (rc == SQLITE_OK) rc = reader_schema_check(db, &why);',
     "    if (rc == SQLITE_OK) rc = reader_schema_check(db, &why);",
     [host_layer("UserTrees.TheCheckAndTheAnswer*")], False),
    ("HKU: a name of half a character taken by root's parse", "host/users/user_tree.cpp",
     "    if (size % 2 != 0 || size / 2 > most || (key && size == 0)) return false;",
     "    if (size / 2 > most || (key && size == 0)) return false;",
     [host_layer("TreeAnswers.*")], False),
    ("HKU: a reader that does not answer in time is not given up on", "host/users/user_tree.cpp",
     "        int ready = left > 0 ? system_calls.poll(&wait, 1, left) : 0;",
     "        int ready = left > 0 ? system_calls.poll(&wait, 1, -1) : 0;",
     [USERS], True),
    ("HKU: a killed reader waited for without a limit", "host/users/user_tree.cpp",
     "        pid_t got = system_calls.waitpid(child, status, WNOHANG);",
     "        pid_t got = system_calls.waitpid(child, status, 0);",
     [host_layer("UserTrees.AReaderThatNeverAnswers*"), USERS], False),
    ("HKU: a store that held its reader asked again", "host/users/user_tree.cpp",
     "    if (error == ERROR_BUSY) {", "    if (false) {",
     [host_layer("UserTrees.AReaderThatNeverAnswers*")], False),
    ("HKU: the users listed by root itself, without a limit", "host/users/users.cpp",
     '    LONG error = AnswerInChild("the list of " USERS_NAME, ServeList, nullptr, &answer);',
     "    LONG error = ERROR_SUCCESS;\n    ServeList(nullptr, &answer);",
     [host_layer("UserTrees.AListingOfTheUsers*")], False),
    ("HKU: a store path that cannot be looked up left out of the listing", "host/users/users.cpp",
     "            (errno == ENOENT || errno == ENOTDIR))", "            true)", [USERS], True),
    ("HKU: a key below a key not yet given is taken", "host/users/user_tree.cpp",
     "    if (owner >= m->ids.size() || !NameFits(name, size, kMaxKeyNameChars, true))",
     "    if (owner > m->ids.size() || !NameFits(name, size, kMaxKeyNameChars, true))",
     [host_layer("TreeAnswers.*")], False),
    ("HKU: an answer's end not required", "host/users/user_tree.cpp",
     '        if (in->at >= in->bytes.size()) return Malformed(m->path, "an answer without its end");',
     "        if (in->at >= in->bytes.size()) return ERROR_SUCCESS;",
     [host_layer("TreeAnswers.*")], False),
    ("HKU: root's parse takes a tree of any depth", "host/users/user_tree.cpp",
     "    if (m->depths[owner] + 1 > kMaxKeyDepth)", "    if (false)",
     [host_layer("TreeAnswers.*")], False),
    ("HKU: the reader walks a tree of any depth", "host/users/user_tree.cpp",
     "            if (key.depth + 1 > kMaxKeyDepth) {", "            if (false) {", [USERS], True),
    ("HKU: a key named with a backslash taken", "host/users/user_tree.cpp",
     "        if (name[i] == '\\\\' && name[i + 1] == 0) return false;",
     "        if (name[i] == '\\\\' && name[i + 1] == 0 && false) return false;",
     [host_layer("TreeAnswers.*"), USERS], False),
    ("HKU: a key of another path than the one asked taken", "host/users/user_tree.cpp",
     "        if (owner != m->ids.size() - 1 || fold != FoldAs(m->version, m->question.path[owner]))",
     "        if (owner != m->ids.size() - 1)", [host_layer("TreeAnswers.*")], False),
    ("HKU: a value besides the one asked taken", "host/users/user_tree.cpp",
     "(m->values > 0 || fold != FoldAs(m->version, m->question.value))", "(false)",
     [host_layer("TreeAnswers.*")], False),
    ("HKU: one user's failure ends a walk over every user", "hostreg/common.cpp",
     "    bool over_users = key == HKEY_USERS && partial;", "    bool over_users = false;",
     [USERS], True),
    ("HKU: a user's tree kept open after its last handle", "host/registry.cpp",
     "    host::CloseUserTree(kind);", "", [USERS], True),
    ("messages: control and format characters shown as they are", "host/platform/errors.cpp",
     "        if (Unshown(c)) {", "        if (Unshown(c) && false) {",
     [host_layer("TreeAnswers.*")], False),
    ("the switch to WAL of a store found in rollback mode skipped", "host/store/store.cpp",
     "    if (db && store.writable && !header.wal && (*error = SwitchToLog(&store)) != ERROR_SUCCESS) {",
     "    if (false && db && store.writable && !header.wal && (*error = SwitchToLog(&store)) != ERROR_SUCCESS) {",
     [reliability("*EndsInWal*")], False),
    ("a creation's file read back as in WAL mode on any two bytes", "host/store/create.cpp",
     "    if (got == 2 && modes[0] == 2 && modes[1] == 2) return ERROR_SUCCESS;",
     "    if (got == 2) return ERROR_SUCCESS;",
     [host_layer("HostCalls.ACreationWhoseFileIsNotInWalMode*")], False),
    ("the mode SQLite answers to the switch to WAL not compared", "host/store/create.cpp",
     '        rc = strcmp((const char *)sqlite3_column_text(wal, 0), "wal") == 0 ? sqlite3_step(wal)',
     '        rc = strcmp((const char *)sqlite3_column_text(wal, 0), "wal") == 0 || true ? sqlite3_step(wal)',
     [host_layer("HostCalls.ACreationWhoseSwitchToWal*")], False),
    ("a folder above the store that becomes a link followed", "host/store/trust.cpp",
     "            system_calls.openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);",
     "            system_calls.openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);",
     [host_layer("HostCalls.AFolderThatBecomesALink*")], False),
    ("a creation's temporary name left as a second name", "host/store/create.cpp",
     "    if (system_calls.unlink(temporary.c_str()) != 0 && errno != ENOENT && error == ERROR_SUCCESS)",
     "    if (false)",
     [host_layer("HostCalls.ACreationThatFails*")], False),
    ("import: a line of 1,048,577 characters accepted", "hostreg/import.cpp",
     "        if (length > kMaxLineChars) {", "        if (length > kMaxLineChars + 1) {",
     [hostreg("*LinesUpToTheLimit*")], False),
    ("import: a continuation read past the last line", "hostreg/import.cpp",
     "    while (!line->empty() && line->back() == '\\\\' && *i + 1 < spans.size()) {",
     "    while (!line->empty() && line->back() == '\\\\') {",
     [hostreg("*ImportReadsRegFilesWholeOrNotAtAll*")], False),
    ("import: a continued value without a bound", "hostreg/import.cpp",
     "        if (line->size() + next.size() > kMaxContinuedChars)",
     "            if (false)",
     [reliability("*MemoryStays*")], False),
    ("import: a null in a value name taken", "hostreg/import.cpp",
     "    } else if (change->name.find((WCHAR)0) != WString::npos) {",
     "    } else if (false) {",
     [hostreg("*ImportReadsRegFilesWholeOrNotAtAll*")], False),
    ("export: a carriage return in a string not escaped", "hostreg/export.cpp",
     '        if (c == \'\\r\')\n            out += TEXT("\\\\r");\n        else if',
     "        if", [hostreg("*ExportWritesValueLines*")], False),
    ("export: a line end in a string written in quotes", "hostreg/export.cpp",
     "        if ((c == 0) != (i + 1 == units) || c == '\\r' || c == '\\n') return false;",
     "        if ((c == 0) != (i + 1 == units)) return false;",
     [hostreg("*ExportWritesValueLines*"), HIVEX, SAMBA], False),
    ("export: a lone surrogate written in quotes", "hostreg/export.cpp",
     "        if (low || (high && !(next >= 0xDC00 && next <= 0xDFFF))) return false;",
     "        if ((low || (high && !(next >= 0xDC00 && next <= 0xDFFF))) && false) return false;",
     [hostreg("*ExportWritesValueLines*"), SAMBA], False),
    ("export: a device or FIFO replaced", "hostreg/export.cpp",
     "    if (const char *kind = NotReplaceable(path)) {",
     "    if (const char *kind = false ? NotReplaceable(path) : nullptr) {",
     [reliability("*ReplacesOnly*")], False),
    ("copy: a key onto itself copied", "hostreg/copy.cpp",
     "    if (source.root == target.root &&\n        SameIgnoringCase(source.path, target.path)) {",
     "    if (false) {", [reliability("*CopyAndDelete*")], False),
    ("copy: a No answer overwrites anyway", "hostreg/copy.cpp",
     "                if (answer == kNo) continue;", "", [reliability("*CopyAndDelete*")], False),
    ("delete: a whole root deleted", "hostreg/delete.cpp",
     "    if (whole_key && key.path.empty()) {", "    if (false) {",
     [reliability("*CopyAndDelete*")], False),
    ("delete of a tree leaves its subkeys' values", "host/registry.cpp",
     '"DELETE FROM value WHERE key IN tree";', '"DELETE FROM value WHERE key = ?1";',
     [reliability("*CopyAndDelete*")], False),
    ("settings: a quote inside a quoted value taken", "systemd/publish.in",
     "    *[\\'\\\"]*) refuse $number \"$name: a quote inside the quoted value\" ;;", "",
     [SETTINGS], False),
    ("settings: $ taken in a value", "systemd/publish.in",
     "  *'$'* | *'`'*) refuse", "  *'`'*) refuse", [SETTINGS], False),
    ("settings: a settings file or folder others may write taken", "systemd/publish.in",
     "  if [ $((0$2 & 022)) -ne 0 ]; then", "  if false; then", [SETTINGS], False),
    ("settings: a settings file of another user taken", "systemd/publish.in",
     '  if [ "$1" != 0 ] && [ "$1" != "$(id -u)" ]; then', "  if false; then", [SETTINGS], True),
    ("settings: a NUL byte dropped", "systemd/publish.in",
     "if ! tr -d '\\000' <\"$conf\" | cmp -s - \"$conf\"; then", "if false; then", [SETTINGS], False),
    ("figures: the free blocks, root's reserve and all, taken for the caller's", "host/platform/disk.cpp",
     "        FreeBytesAvailableToCaller->QuadPart = Bytes(vfs.f_bavail, unit);",
     "        FreeBytesAvailableToCaller->QuadPart = Bytes(vfs.f_bfree, unit);",
     [host_layer("DiskQuery.*"), reliability("*FreeIsWhatTheCallerMayUse*")], False),
    ("figures: blocks without their size taken for an empty volume", "host/platform/disk.cpp",
     "    if (unit == 0 && (vfs.f_blocks || vfs.f_bfree || vfs.f_bavail))",
     "    if (false)", [host_layer("DiskQuery.*")], False),
    ("figures: a tie rounded up, not to even", "src/report/FiguresFromBytes.cpp",
     "    if (Rest > Half || (Rest == Half && (R.Mantissa & 1) != 0)) R.Mantissa++;",
     "    if (Rest >= Half) R.Mantissa++;", [["tests/report_test"]], False),
    ("figures: used not rounded again", "src/report/FiguresFromBytes.cpp",
     "    Rounded R = RoundToSingle((Big.Mantissa << Apart) - Small.Mantissa);",
     "    Rounded R = {(Big.Mantissa << Apart) - Small.Mantissa, 0};", [["tests/report_test"]],
     False),
]


def run(argv, cwd, env=None, quiet=True, timeout=None):
    """The exit status; a run past its timeout is a failure."""
    out = subprocess.DEVNULL if quiet else None
    try:
        return subprocess.run(argv, cwd=cwd, env=env, stdout=out, stderr=out,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return -1


def main():
    parts = sys.argv[1:]
    chosen = [m for m in MUTATIONS if not parts or any(p in m[0] for p in parts)]
    work = tempfile.mkdtemp(prefix="mutate-")
    copy, build = os.path.join(work, "source"), os.path.join(work, "build")
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=SOURCE,
                           capture_output=True, check=True).stdout.split(b"\0")
    for name in filter(None, files):
        name = name.decode()
        if os.path.isfile(os.path.join(SOURCE, name)):
            os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(copy, name))
    if run(["cmake", "-S", copy, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DREPORTER_WERROR=ON"], work) or run(["cmake", "--build", build], work, quiet=False):
        sys.exit("mutate: the unmutated source does not build")
    env = dict(os.environ, RELIABILITY_REG=os.path.join(build, "hostreg"),
               RELIABILITY_REPORTER=os.path.join(build, "storage-reporter"),
               E2E_REG=os.path.join(build, "hostreg"),
               E2E_REPORTER=os.path.join(build, "storage-reporter"),
               PATH=build + os.pathsep + os.environ["PATH"])
    caught, missed, untried = [], [], []
    for name, path, old, new, guards, needs_root in chosen:
        if needs_root and os.geteuid() != 0:
            untried.append(name)
            continue
        target = os.path.join(copy, path)
        original = open(target).read()
        if original.count(old) != 1:
            sys.exit("mutate: %s: the text to mutate is not in %s exactly once" % (name, path))
        open(target, "w").write(original.replace(old, new))
        try:
            if run(["cmake", "--build", build], work):
                caught.append(name + " (refused by the build)")
                print("caught by the build: %s" % name, flush=True)
                continue
            failed = []
            for guard in guards:
                argv = [a.format(source=copy) for a in guard]
                if argv[0].startswith("tests/") or argv[0] in ("hostreg", "storage-reporter"):
                    argv[0] = os.path.join(build, argv[0])
                argv = [os.path.join(build, a) if a in ("hostreg", "storage-reporter") else a
                        for a in argv]
                if run(argv, build, env, timeout=900) != 0:
                    failed.append(os.path.basename(guard[-1] if guard[0] == "python3" else guard[0]))
            (caught if failed else missed).append(name)
            print("%s: %s" % ("caught" if failed else "NOT CAUGHT", name), flush=True)
        finally:
            open(target, "w").write(original)
    run(["cmake", "--build", build], work)
    shutil.rmtree(work)
    print("\nmutate: %d caught, %d not caught, %d not tried (need root) of %d"
          % (len(caught), len(missed), len(untried), len(chosen)))
    for name in missed:
        print("  not caught: " + name)
    for name in untried:
        print("  not tried: " + name)
    sys.exit(1 if missed else 0)


main()
