#!/usr/bin/env bash
# The Debian package of the helper the project built: made with CPack,
# checked by lintian (no error and no warning), unpacked into a temporary
# root, its helper run (--version, --self-test), its documents there, and its
# manual page, as written and as installed, shown by man without a warning.
#   tools/deb_tests.sh [BUILD_DIR]   (default: build)
# A cross build's package (tools/arm64_tests.sh): VESK_DEB_ARCH names its
# architecture (default: dpkg's own), and its helper runs through
# $VESK_RUNNER (qemu-user).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib/report.sh"
. "$root/tools/packages.sh"
build=$(cd "$root/${1:-build}" && pwd) || exit 1
install_packages deb || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_package() {
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >/dev/null || return 1
  deb=$(ls "$work"/deb/vesk-detect_*.deb) || return 1
  dpkg-deb --info "$deb" | sed -n 's/^ Depends:/depends:/p'
  local arch
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = "${VESK_DEB_ARCH:-$(dpkg --print-architecture)}" ] ||
    { echo "a package for $arch, not ${VESK_DEB_ARCH:-$(dpkg --print-architecture)}"; return 1; }
  dpkg -x "$deb" "$work/debroot"
}

installed_helper() {
  local helper=$work/debroot/usr/bin/vesk-detect
  VESK_RUNNER=${VESK_RUNNER:-} bash "$root/tools/version.sh" artifacts "$deb" "$helper" &&
    ${VESK_RUNNER:-} "$helper" --self-test || return 1
  local f
  for f in protocol.md LICENSE THIRD_PARTY_NOTICES copyright changelog.gz; do
    test -s "$work/debroot/usr/share/doc/vesk-detect/$f" || { echo "no $f in the package"; return 1; }
  done
  test -s "$work/debroot/usr/share/vesk-detect/schema/snapshot.schema.json"
}

# Debian's own checks: no error and no warning (informational tags, which
# lintian does not show by default, may stay).
lintian_clean() {
  local rc=0 tags
  tags=$(lintian --fail-on error,warning "$deb" 2>&1) || rc=$?
  grep -v '^running with root privileges' <<<"$tags" || true
  return $rc
}

# The manual page, as written and as installed, formats without a warning
# (a page man cannot find counts as one).
manual_page() {
  man_check() { LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 "$@" 2>&1 >/dev/null; }
  local warnings page
  warnings=$(man_check -l "$root/docs/vesk-detect.1")
  warnings+=$(man_check -M "$work/debroot/usr/share/man" 1 vesk-detect)
  [ -z "$warnings" ] || { echo "man warns about vesk-detect(1):"; echo "$warnings"; return 1; }
  page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -M "$work/debroot/usr/share/man" 1 vesk-detect)
  grep -q '^EXIT STATUS' <<<"$page" || { echo "man does not show the installed vesk-detect(1)"; return 1; }
}

deb=
report_step "the package made" make_package
if [ -n "$deb" ]; then
  report_step "the installed helper" installed_helper
  report_step "lintian" lintian_clean
  report_step "the manual page" manual_page
fi
report_end "Debian package"
