#!/usr/bin/env bash
# A Debian 13 root with KWin 6, for the Plasma window tests.
#   tools/kwin_root.sh build   make the root once per machine (reused when complete)
#   tools/kwin_root.sh path    print where it is
#   tools/kwin_root.sh run CMD...   run CMD inside it (as root), with /proc,
#                               /sys, /dev and /tmp bound
#   tools/kwin_root.sh with CMD...  run CMD here while those are bound (the
#                               tests start KWin inside with chroot), with
#                               VESK_KWIN_ROOT naming the root
#   tools/kwin_root.sh remove  delete the root, unmounting first whatever a
#                               killed build or run left bound in it
# The root lives outside the repository, at VESK_KWIN_ROOT or
# /var/cache/vesk-detect/trixie-root. Packages come from the Debian mirror
# apt already uses on this machine. Needs root (debootstrap, chroot).
set -euo pipefail
dir=${VESK_KWIN_ROOT:-/var/cache/vesk-detect/trixie-root}
# The mount table writes a space, tab, line feed or backslash in a path as
# an escape, so the mounts under such a root could not be found before it
# is removed.
case $(realpath -m "$dir") in
  *[[:space:]\\]*) echo "kwin root: $dir: a path with spaces or backslashes is not supported" >&2
                   exit 2 ;;
esac
# What the tests use inside the root.
packages=(kwin-wayland dbus-daemon qdbus-qt6 foot xwayland)
stamp="$dir/.vesk-complete"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

mirror() {
  local m
  m=$(grep -hoE '^(URIs:|deb) +[^ ]*(https?://[^ ]+/debian)/?( |$)' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null \
      | grep -oE 'https?://[^ ]+/debian' | grep -v security | head -n 1 || true)
  echo "${m:-http://deb.debian.org/debian}"
}

mounted=()
bind_all() {
  local d
  for d in proc sys dev tmp; do
    mkdir -p "$dir/$d"
    if ! mountpoint -q "$dir/$d"; then
      as_root mount --rbind "/$d" "$dir/$d"
      mounted+=("$dir/$d")
    fi
  done
}
unbind_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do as_root umount -l "${mounted[i]}" || true; done
  mounted=()
}

# Removes the root. A killed build or run can leave /proc, /sys, /dev or
# /tmp bound inside it; rm would then delete through them into the host.
# So everything mounted under it is unmounted first (deepest first), and
# nothing is removed while anything is still mounted there. rm's
# --one-file-system is a second guard for other file systems only (/proc,
# /sys, /dev): a bind of a directory of the root's own file system (/tmp,
# often) is not one to it.
remove_root() {
  [ -e "$dir" ] || return 0
  local m
  while read -r m; do
    as_root umount -l "$m" 2>/dev/null || true
  done < <(awk -v d="$(realpath -m "$dir")" \
             '$2 == d || index($2, d "/") == 1 { print length($2), $2 }' /proc/self/mounts \
           | sort -rn | cut -d' ' -f2-)
  if awk -v d="$(realpath -m "$dir")" '$2 == d || index($2, d "/") == 1 { found = 1 }
                                        END { exit !found }' /proc/self/mounts; then
    echo "kwin root: $dir still has mounts under it; not removing it" >&2
    return 1
  fi
  as_root rm -rf --one-file-system "$dir"
}

in_root() { bind_all; trap unbind_all EXIT; as_root chroot "$dir" "$@"; }
with_root() { bind_all; trap unbind_all EXIT; VESK_KWIN_ROOT=$dir "$@"; }

# KWin's binary carries file capabilities, which a container refuses to
# run; a copy has none. Its platform plugin wants the name kwin_wayland.
nocaps_copy() {
  [ -x "$dir/opt/nocaps/kwin_wayland" ] && cmp -s "$dir/usr/bin/kwin_wayland" "$dir/opt/nocaps/kwin_wayland" && return 0
  as_root mkdir -p "$dir/opt/nocaps"
  as_root cp "$dir/usr/bin/kwin_wayland" "$dir/opt/nocaps/kwin_wayland"
}

build() {
  if [ -e "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then nocaps_copy; return 0; fi
  command -v debootstrap >/dev/null || as_root apt-get -o DPkg::Lock::Timeout=900 install -y -q debootstrap
  local m; m=$(mirror)
  # A directory without the stamp is an interrupted build: start it again.
  if [ ! -x "$dir/usr/bin/apt-get" ] || [ ! -e "$dir/.vesk-bootstrapped" ]; then
    remove_root
    as_root mkdir -p "$(dirname "$dir")"
    echo "kwin root: debootstrap trixie from $m into $dir"
    as_root debootstrap --variant=minbase trixie "$dir" "$m"
    as_root touch "$dir/.vesk-bootstrapped"
  fi
  echo "kwin root: installing ${packages[*]}"
  bind_all
  trap unbind_all EXIT
  as_root chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root chroot "$dir" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${packages[@]}"
  as_root chroot "$dir" apt-get clean
  unbind_all
  trap - EXIT
  nocaps_copy
  echo "${packages[*]}" | as_root tee "$stamp" >/dev/null
}

case "${1:-build}" in
  build) build ;;
  path) echo "$dir" ;;
  run) shift; [ -e "$stamp" ] || { echo "kwin root: not built (tools/kwin_root.sh build)" >&2; exit 2; }
       in_root "$@" ;;
  with) shift; [ -e "$stamp" ] || { echo "kwin root: not built (tools/kwin_root.sh build)" >&2; exit 2; }
       with_root "$@" ;;
  remove) remove_root ;;
  *) echo "usage: $0 build|path|run CMD...|with CMD...|remove" >&2; exit 2 ;;
esac
