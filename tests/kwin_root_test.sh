#!/bin/sh
# tools/kwin_root.sh remove on a root that a killed run left with a
# directory of the same file system bound in it (as /tmp is), itself with a
# mount inside: what the bind shows survives, and the root goes. A root
# path the mount table would write in escapes is refused, and kept.
# Needs root and mounts; skips without them (as GoogleTest words a skip,
# which CTest is told to read), and fails instead under CI.
#   tests/kwin_root_test.sh SOURCE_DIR
set -u
script="$(cd "${1:-.}" && pwd)/tools/kwin_root.sh"
skip() {
  if [ -n "${CI:-}" ]; then echo "FAIL: $1"; exit 1; fi
  printf 'kwin_root_test.sh:1: Skipped\n%s\n[  SKIPPED ] kwin_root_removal\n' "$1"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-kwin-root-XXXXXX")
cleanup() {
  umount -R -l "$work/root/tmp" 2>/dev/null
  umount -l "$work/host/sub" 2>/dev/null
  # Only once nothing is mounted under it, or rm would go through.
  if ! grep -q " $work/" /proc/self/mounts; then rm -rf "$work"; fi
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $1"; status=1; }

mkdir -p "$work/host/sub" "$work/root/tmp" "$work/root/usr"
echo keep > "$work/host/keep"
mount -t tmpfs tmpfs "$work/host/sub" 2>/dev/null || skip "cannot mount here"
echo keep > "$work/host/sub/keep"
mount --rbind "$work/host" "$work/root/tmp" || skip "cannot bind here"
VESK_KWIN_ROOT="$work/root" bash "$script" remove || fail "remove failed"
[ ! -e "$work/root" ] || fail "the root is still there"
[ -e "$work/host/keep" ] || fail "removed through the bind into the host"
[ -e "$work/host/sub/keep" ] || fail "removed through a mount inside the bind"

mkdir -p "$work/with space/root"
if VESK_KWIN_ROOT="$work/with space/root" bash "$script" remove 2>/dev/null; then
  fail "a root path with a space taken"
fi
[ -d "$work/with space/root" ] || fail "a root path with a space removed"
[ "$status" = 0 ] && echo "ok"
exit "$status"
