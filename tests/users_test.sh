#!/usr/bin/env bash
# HKEY_USERS as real users against root: alice and bob, with uids, homes and groups of their own
# in a passwd that only this test's programs see (nss_wrapper: the system's own files are never
# touched, whatever changes them meanwhile). Root reads alice's tree while she attacks it: her
# -wal swapped for a hard link to a file of root's, her files swapped for FIFOs, her store for a
# link to bob's, stores she crafted to make root run her SQL, hang or take all its memory, and
# a file system of hers that never answers. Root must end every read in its time, print nothing
# that is not in her tree, fail nobody else's read, and leave everything of its own and of
# bob's as it was. Skipped, saying so, without root.
# Usage: users_test.sh HOSTREG
set -euo pipefail
nss_wrapper=$(find /usr/lib /lib -name libnss_wrapper.so -print -quit 2>/dev/null || true)
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
  ! command -v sqlite3 >/dev/null || [ -z "$nss_wrapper" ]; then
  echo "users_test: skipped (needs root, unshare, setpriv, sqlite3 and nss_wrapper, to be two users)"
  exit 0
fi
# A mount namespace of its own, so that a user's mount ends with the test; in a chroot, whose root
# is no mount that could be made private, the test's own cleanup unmounts it.
if [ -z "${USERS_TEST_NAMESPACE:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env USERS_TEST_NAMESPACE=1 "$0" "$@"
fi
work=$(mktemp -d)
alice=4101 bob=4102
cleanup() {
  for id in $alice $bob; do pkill -KILL -U "$id" 2>/dev/null || true; done
  umount -l "$work/home/alice/.local/state/hostreg" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "users_test: $*" >&2; exit 1; }
chmod 755 "$work"
# The programs, where every user can run them, wherever the checkout is (a clone in /root is
# 0700).
mkdir -m 755 "$work/bin"
install -m 755 "$1" "$work/bin/hostreg"
install -m 644 "$(dirname "$0")/silent_fs.py" "$work/bin/silent_fs.py"
hostreg=$work/bin/hostreg
mkdir -m 755 "$work/home"
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
add_user() { # name id
  echo "$1:x:$2:$2::$work/home/$1:/bin/sh" >>"$work/passwd"
  echo "$1:x:$2:" >>"$work/group"
  mkdir -m 700 "$work/home/$1"
  chown "$2:$2" "$work/home/$1"
}
add_user alice $alice
add_user bob $bob
export LD_PRELOAD=$nss_wrapper NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group
export HOSTREG_MACHINE_PATH=$work/machine.db
as() { # user command...
  local user=$1
  shift
  local id=$(id -u "$user")
  setpriv --reuid="$id" --regid="$id" --groups="$id" \
    env -i PATH=/usr/bin:/bin HOME="$work/home/$user" LD_PRELOAD="$LD_PRELOAD" \
    NSS_WRAPPER_PASSWD="$NSS_WRAPPER_PASSWD" NSS_WRAPPER_GROUP="$NSS_WRAPPER_GROUP" "$@"
}
# Alice's loop, in the background until stop_attack.
attack() { # script
  as alice sh -c "$1" 2>/dev/null &
  disown # its end, by stop_attack, is no news
}
# Every process of alice's, the loop and whatever it started, gone before the next step.
stop_attack() {
  pkill -KILL -U $alice 2>/dev/null || true
  while pgrep -U $alice >/dev/null; do sleep 0.05; done
}
store=$work/home/alice/.local/state/hostreg/registry.db
# Root's query: what it printed and its exit status, or a failure when it hung.
query() { # query arguments...
  local status=0
  out=$(timeout 60 "$hostreg" query "$@" 2>&1) || status=$?
  [ $status != 124 ] || fail "root's query $* hung: $out"
  return $status
}
# Root's read of alice's value, which must be hers when it is read.
read_alice() {
  local status=0
  query 'HKU\alice\Software\R' /v V || status=$?
  if [ $status = 0 ] && ! grep -q "V    REG_SZ    alice's" <<<"$out"; then
    fail "root read as alice's: $out"
  fi
  return $status
}
fresh_alice() {
  rm -rf "$work/home/alice/.local"
  as alice "$hostreg" add 'HKCU\Software\R' /v V /d "alice's" /f >/dev/null
}
as bob "$hostreg" add 'HKCU\Software\R' /v V /d "bob's" /f >/dev/null
chmod 755 "$work/home/bob" "$work/home/bob/.local" "$work/home/bob/.local/state"
chmod 644 "$work/home/bob/.local/state/hostreg/registry.db"

echo "users_test: root reads alice's tree as alice, and leaves nothing of its own there"
fresh_alice
read_alice || fail "root could not read alice's tree: $out"
rm "$store-shm" # as a closed sqlite3 session leaves it
read_alice || fail "root could not read alice's tree without its -shm: $out"
strangers=$(find "$work/home/alice" ! -user alice)
[ -z "$strangers" ] || fail "root left files in alice's home: $strangers"
out=$(as bob "$hostreg" query 'HKU\alice\Software\R' 2>&1) && fail "bob read alice's tree"
grep -q "only root reads another user's tree" <<<"$out" || fail "bob was told: $out"

echo "users_test: alice's -wal and -shm swapped for hard links to a file of root's"
mkdir -m 1777 "$work/shared"
for companion in wal shm; do
  fresh_alice
  target=$work/shared/root-$companion
  install -m 666 -o root -g root /dev/null "$target"
  attack "while :; do ln -f '$target' '$store-$companion.x' && mv -f '$store-$companion.x' '$store-$companion'; rm -f '$store-$companion'; done"
  for _ in $(seq 40); do read_alice || true; done
  stop_attack
  [ "$(stat -c %U "$target")" = root ] || fail "root gave alice its file through her -$companion"
done

echo "users_test: alice's files swapped for FIFOs, and her store for a link to bob's"
for file in "" -wal -shm; do
  fresh_alice
  attack "while :; do mkfifo '$store$file.x'; mv -f '$store$file' '$store$file.real'; mv -f '$store$file.x' '$store$file'; mv -f '$store$file.real' '$store$file' || rm -f '$store$file'; done"
  readers=()
  for _ in $(seq 8); do
    (for _ in $(seq 5); do read_alice || true; done) &
    readers+=($!)
  done
  for reader in "${readers[@]}"; do wait "$reader" || fail "a read with alice's store$file swapped for a FIFO failed"; done
  stop_attack
done
fresh_alice
ln -sf "$work/home/bob/.local/state/hostreg/registry.db" "$store.link"
mv -f "$store.link" "$store"
rm -f "$store-wal" "$store-shm"
if read_alice; then fail "root read bob's store as alice's: $out"; fi
grep -q "bob's" <<<"$out" && fail "root printed bob's value as alice's: $out"

echo "users_test: stores alice crafted"
# Each: SQL alice runs on her store, and what root's refusal says.
while IFS='|' read -r sql said; do
  fresh_alice
  as alice sqlite3 "$store" "$sql" || fail "could not craft: $sql"
  if query 'HKU\alice' /s; then fail "root read a store crafted with: $sql"; fi
  grep -q -- "$said" <<<"$out" || fail "crafted with '$sql', root said: $out"
done <<'EOF'
DROP TABLE value; CREATE VIEW value(key, fold, name, type, data) AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT 2, x'', x'5600', 1, x'' FROM c|the view "value"
DROP TABLE value; CREATE VIEW value(key, fold, name, type, data) AS SELECT 3, x'', x'5600', 1, CAST(random() AS BLOB)|the view "value"
DROP TABLE value; CREATE TABLE value(key, fold, name, type, data AS (zeroblob(990000000)))|generated columns
DROP TABLE value; CREATE VIEW value(key, fold, name, type, data) AS SELECT 3, x'', x'5600', 1, zeroblob(990000000)|the view "value"
CREATE TRIGGER t AFTER INSERT ON key BEGIN SELECT 1; END|the trigger "t"
CREATE INDEX mine ON value(data)|the index "mine"
INSERT INTO value VALUES(5, x'00', x'4200', 3, zeroblob(80000000))|larger than root reads
UPDATE key SET parent = 4 WHERE id = 2|a key lies below itself
PRAGMA application_id = 1|not a registry store
EOF
echo "users_test: root reads what it is asked of a tree larger than it reads at once"
fresh_alice
as alice sqlite3 "$store" "INSERT INTO value VALUES(5, x'00', x'4200', 3, zeroblob(80000000))"
if query 'HKU\alice' /s; then fail "root read a tree over its bound: $out"; fi
grep -q "larger than root reads at once (64 MiB)" <<<"$out" || fail "the bound was not named: $out"
read_alice || fail "root could not read one value beside a tree over its bound: $out"

echo "users_test: a chain of keys deeper than the registry's 512 levels"
fresh_alice
as alice sqlite3 "$store" "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) INSERT INTO key(id, parent, name, fold) SELECT 1000 + n, CASE n WHEN 1 THEN 4 ELSE 999 + n END, x'4b00', x'006b' FROM c"
if query 'HKU\alice' /s; then fail "root walked a chain 100,000 deep"; fi
grep -q "not a registry store: a key deeper than the registry's 512 levels" <<<"$out" ||
  fail "the chain was not refused by alice's reader: $out"
read_alice || fail "root could not read one value beside the chain: $out"

echo "users_test: one user's store fails only that user's tree in a walk over every user"
for attack in fifo backslash; do
  fresh_alice
  case $attack in
  fifo) as alice sh -c "rm -f '$store'* && mkfifo '$store'" ;;
  backslash) as alice sqlite3 "$store" "INSERT INTO key(parent, name, fold) VALUES(4, x'61005c006200', x'0061005c0062')" ;;
  esac
  status=0
  query HKU /s || status=$?
  [ $status = 1 ] || fail "a walk over every user with alice's store as a $attack exited $status: $out"
  grep -q "V    REG_SZ    bob's" <<<"$out" || fail "alice's store as a $attack failed bob's tree: $out"
  [ "$(grep -c "^hostreg: HKEY_USERS\\\\alice: $store: " <<<"$out")" = 1 ] ||
    fail "alice's store as a $attack was not said in one line naming her and her store: $out"
done

if [ -c /dev/fuse ] && [ -x /usr/bin/python3 ]; then
  echo "users_test: a file system of alice's that never answers holds nobody but her"
  fresh_alice
  folder=$work/home/alice/.local/state/hostreg
  rm -rf "$folder"
  as alice mkdir "$folder"
  /usr/bin/python3 "$work/bin/silent_fs.py" "$folder" $alice $alice &
  for _ in $(seq 200); do
    grep -q " $folder fuse" /proc/self/mounts && break
    sleep 0.05
  done
  grep -q " $folder fuse" /proc/self/mounts || fail "alice's file system was not mounted"
  if query 'HKU\alice\Software'; then fail "root read alice's silent file system: $out"; fi
  grep -q "did not answer within 10 seconds" <<<"$out" || fail "root was told: $out"
  status=0
  query HKU /s || status=$?
  [ $status = 1 ] && grep -q "V    REG_SZ    bob's" <<<"$out" ||
    fail "alice's silent file system failed the walk over every user ($status): $out"
  grep -q "^hostreg: HKEY_USERS\\\\alice: .*did not answer within 10 seconds" <<<"$out" ||
    fail "alice's silent file system was not said: $out"
  stop_attack
  umount -l "$folder"
else
  echo "users_test: the silent file system skipped (needs /dev/fuse and python3)"
fi

echo "users_test: a walk over more users' trees than one run keeps open at once"
fresh_alice
users=300
for i in $(seq $users); do add_user "u$i" $((5000 + i)); done
for i in $(seq $users); do as "u$i" "$hostreg" add 'HKCU\Software\R' /v V /d "u$i's" /f >/dev/null; done
query HKU /s || fail "the walk over $users users failed: $out"
[ "$(grep -c "V    REG_SZ    u[0-9]*'s" <<<"$out")" = $users ] || fail "not every user's tree was shown"
