#!/usr/bin/env bash
# HKEY_USERS as two real users against root: alice and bob, with uids, homes and groups of their
# own in a passwd that only this test's mount namespace sees. Root reads alice's tree while she
# attacks it: her -wal swapped for a hard link to a file of root's, her files swapped for FIFOs,
# her store for a link to bob's, and stores she crafted to make root run her SQL, hang or take
# all its memory. Root must end every read, print nothing that is not in her tree, and leave
# everything of its own and of bob's as it was. Skipped, saying so, without root.
# Usage: users_test.sh HOSTREG
set -euo pipefail
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
  ! command -v sqlite3 >/dev/null; then
  echo "users_test: skipped (needs root, unshare, setpriv and sqlite3, to be two users)"
  exit 0
fi
if [ -z "${USERS_TEST_NAMESPACE:-}" ]; then
  exec unshare --mount env USERS_TEST_NAMESPACE=1 "$0" "$@"
fi
hostreg=$(realpath "$1")
work=$(mktemp -d)
cleanup() {
  pkill -KILL -u 4101 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "users_test: $*" >&2; exit 1; }
chmod 755 "$work"
mkdir -m 755 "$work/home"
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
for entry in alice:4101 bob:4102; do
  name=${entry%:*} id=${entry#*:}
  echo "$name:x:$id:$id::$work/home/$name:/bin/sh" >>"$work/passwd"
  echo "$name:x:$id:" >>"$work/group"
  mkdir -m 700 "$work/home/$name"
  chown "$id:$id" "$work/home/$name"
done
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
export HOSTREG_MACHINE_PATH=$work/machine.db
as() { # user command...
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$work/home/$user" "$@"
}
# Alice's loop, in the background until stop_attack.
attack() { # script
  setpriv --reuid=alice --regid=alice --init-groups env -i PATH=/usr/bin:/bin sh -c "$1" 2>/dev/null &
  disown # its end, by stop_attack, is no news
}
# Every process of alice's, the loop and whatever it started, gone before the next step.
stop_attack() {
  pkill -KILL -u alice 2>/dev/null || true
  while pgrep -u alice >/dev/null; do sleep 0.05; done
}
store=$work/home/alice/.local/state/hostreg/registry.db
# Root's read of alice's value: what it printed and its exit status, or a failure when it hung.
read_alice() { # [query arguments]
  local status=0
  out=$(timeout 60 "$hostreg" query 'HKU\alice\Software\R' /v V 2>&1) || status=$?
  [ $status != 124 ] || fail "root's read of alice's tree hung: $out"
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
  if read_alice; then fail "root read a store crafted with: $sql"; fi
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
echo "users_test: root reads each user's tree as that user, whatever the user does to it"
