# Sourced by tools/macos_check.sh: proves that the linked helper starts on
# the oldest macOS it is built for (CMAKE_OSX_DEPLOYMENT_TARGET).
#
# minimum_os: every object of every archive the helper links, and the helper
# itself, carry an LC_BUILD_VERSION for macOS whose minos is the deployment
# target; a member built for a newer macOS would raise what dyld demands.
#
# strong_imports_available: no symbol the helper binds strongly (not weak)
# is newer than the deployment target. Each strongly bound C function, global
# or Objective-C class is referenced in a small Objective-C file that
# includes the SDK headers the helper builds with, and clang, at the
# deployment target, names each one the SDK marks as newer
# (-Wunguarded-availability). C++ names are left to libc++'s own availability
# markup, which fails the compile already. The check first proves it would
# catch one: AudioHardwareCreateProcessTap, new in macOS 14.2.

# "minos" of each Mach-O file (or archive member) in `file`, one line each:
# "<member> <platform> <minos>", or "<member> none -" without a build version.
build_versions() {  # file
  "llvm-otool$VESK_LLVM_SUFFIX" -l "$1" | awk '
    function flush() { if (member != "") print member, (platform == "" ? "none" : platform), (minos == "" ? "-" : minos) }
    /^Archive : / { next }
    /^[^ \t].*:$/ { flush(); member = $0; sub(/:$/, "", member); platform = ""; minos = ""; inbuild = 0; next }
    $1 == "cmd" { inbuild = ($2 == "LC_BUILD_VERSION") }
    inbuild && $1 == "platform" { platform = $2 }
    inbuild && $1 == "minos" { minos = $2 }
    END { flush() }'
}

minimum_os() {  # build target want file...
  local build=$1 target=$2 want=$3
  shift 3
  local file bad=0 count=0 line
  for file in "$@" "$target"; do
    while read -r line; do
      count=$((count + 1))
      # platform 1 is macOS (otool may print it by number or by name)
      if [[ $line =~ \ (1|MACOS|macos)\ ([0-9.]+)$ ]] && [ "${BASH_REMATCH[2]}" = "$want" ]; then continue; fi
      echo "  ${line#"$build/"} (want macOS, minos $want)" >&2
      bad=1
    done < <(build_versions "$build/$file")
  done
  [ $count -gt 0 ] || { echo "no Mach-O file found to check" >&2; return 1; }
  [ $bad = 0 ] || { echo "built for another minimum macOS than $want (above)" >&2; return 1; }
  echo "minimum macOS $want in all $count Mach-O files (archive members and $target)"
}

# The Objective-C file that references each symbol of `symbols`.
availability_probe() {  # symbols-file
  local sym c
  cat <<'OBJC'
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libproc.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>
void probe(void);
void probe(void) {
OBJC
  while read -r sym; do
    c=${sym#_}  # the C name
    case $c in
      OBJC_CLASS_\$_*) echo "  (void)[${c#OBJC_CLASS_\$_} class];" ;;
      OBJC_*) ;;
      _Z*) ;;  # C++: libc++'s availability markup
      *)
        c=${c%%\$*}  # without a variant suffix such as $INODE64
        if [[ $c =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then echo "  (void)&$c;"; fi
        ;;
    esac
  done <"$1"
  echo "}"
}

strong_imports_available() {  # build sysroot arch target want
  local build=$1 sysroot=$2 arch=$3 target=$4 want=$5
  local dir=$build/availability
  mkdir -p "$dir"
  "llvm-nm$VESK_LLVM_SUFFIX" -m "$build/$target" |
    sed -n 's/.*(undefined) external \([^ ]*\) (from .*/\1/p' | sort -u >"$dir/strong.syms"
  "llvm-nm$VESK_LLVM_SUFFIX" -m "$build/$target" |
    sed -n 's/.*(undefined) weak external \([^ ]*\) (from .*/\1/p' | sort -u >"$dir/weak.syms"
  local major=${want%%.*} minor=${want#*.}
  local -a cc=("clang$VESK_LLVM_SUFFIX" -x objective-c -fsyntax-only -fobjc-arc -ferror-limit=0
    -target "$arch-apple-macos$want" -isysroot "$sysroot"
    "-D__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__=$((major * 10000 + minor * 100))"
    -Wunguarded-availability -Wno-deprecated-declarations)

  # The check must see a symbol that is too new.
  echo _AudioHardwareCreateProcessTap >"$dir/canary.syms"
  availability_probe "$dir/canary.syms" >"$dir/canary.m"
  # (Its output read whole first: grep -q would stop reading at the first
  # match, and the compiler, still writing, would fail the pipeline.)
  "${cc[@]}" "$dir/canary.m" >"$dir/canary.log" 2>&1 || true
  grep -q "'AudioHardwareCreateProcessTap' is only available on macOS 14.2" "$dir/canary.log" ||
    { echo "the availability probe does not see a symbol new in macOS 14.2" >&2; return 1; }

  availability_probe "$dir/strong.syms" >"$dir/probe.m"
  "${cc[@]}" "$dir/probe.m" >"$dir/probe.log" 2>&1 || true
  if grep -E "is only available on macOS|is unavailable" "$dir/probe.log" >"$dir/too-new.log"; then
    echo "bound strongly but newer than macOS $want:" >&2
    sed 's/^/  /' "$dir/too-new.log" >&2
    return 1
  fi
  local checked unknown
  checked=$(grep -c '^  (void)' "$dir/probe.m" || true)
  unknown=$(grep -c "undeclared identifier\|receiver .* is not an Objective-C class\|unknown receiver" "$dir/probe.log" || true)
  echo "strongly bound: $(wc -l <"$dir/strong.syms") symbols, $checked C or Objective-C names checked against" \
    "the SDK (${unknown} declared by no SDK header: the compiler's and linker's own, utf8proc's); none newer than" \
    "macOS $want; weakly bound: $(wc -l <"$dir/weak.syms")"
}
