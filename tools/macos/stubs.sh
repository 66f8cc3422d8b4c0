# Sourced by tools/macos_check.sh: links the helper with ld64.lld against
# the SDK's .tbd files, and against stubs for the libraries the SDK does not
# carry (libSystem, libc++, Homebrew's utf8proc).
#
# Each stub lists exactly the symbols of its library that the helper
# references and nothing else. They are found by linking once with
# -undefined dynamic_lookup: whatever the frameworks and libobjc resolve is
# bound to them (two-level), and each symbol left over is given to the
# library that provides it:
#   libc++     C++ names in std:: (with their vtables and type infos),
#              operator new and delete, and the C++ ABI (__cxa_*,
#              __dynamic_cast, the personality routine);
#   utf8proc   utf8proc_* names that utf8proc.h declares;
#   libSystem  C names that the SDK's own headers declare (the C library,
#              POSIX, Mach, libproc, libdispatch, Blocks, os_log, unwinding;
#              not the headers of separate libraries such as zlib or curses),
#              and the few that the compiler and linker emit themselves.
# A symbol none of them provides is an unresolved symbol, and the check
# fails. Then the real link runs, as CMake wrote it, with no lookup left to
# run time, and its imports are checked once more.

# Headers in the SDK's include/ that belong to libraries other than libSystem.
not_libsystem='^(c\+\+|apr-1|cups|curl|krb5|gssapi|ldap|lber|slapi|libxml|libxml2|libxslt|libexslt|ncurses|curses|form\.h|menu\.h|panel\.h|term|tic\.h|unctrl\.h|nc_tparm|eti\.h|sqlite3|zlib\.h|zconf\.h|bzlib\.h|expat|ffi|editline|readline|histedit\.h|sasl|net-snmp|pcap|tidy|xar|libDER|iconv\.h|libcharset\.h|localcharset\.h|compression\.h|unicode|AppleArchive|AppleEXR\.h|AppleTextureEncoder\.h|Spatial|EndpointSecurity|bsm|com_err\.h|profile\.h|odmodule\.h|printerdb\.h|xcselect\.h|dtrace\.h|objc|Xplugin\.h|libmanagedconfigurationfiles\.h)'
# What the compiler and the linker refer to without a declaration.
libsystem_emitted='^(dyld_stub_binder|__stack_chk_fail|__stack_chk_guard|_tlv_bootstrap|__chkstk_darwin|_Unwind_Resume|__bzero|_NSConcreteGlobalBlock|_NSConcreteStackBlock)$'

write_stub() {  # file arch install-name current-version [symbol...]
  local file=$1 arch=$2 name=$3 version=$4
  shift 4
  {
    echo "--- !tapi-tbd"
    echo "tbd-version:     4"
    echo "targets:         [ $arch-macos ]"
    echo "install-name:    '$name'"
    echo "current-version: $version"
    if [ $# -gt 0 ]; then
      echo "exports:"
      echo "  - targets:         [ $arch-macos ]"
      echo "    symbols:         [ $(printf "'%s', " "$@" | sed 's/, $//') ]"
    fi
    echo "..."
  } >"$file"
}

# Identifiers that the SDK's libSystem headers declare (or mention).
libsystem_identifiers() {  # sysroot
  local include=$1/usr/include
  (cd "$include" && find -L . -name '*.h' | sed 's|^\./||' | grep -Ev "$not_libsystem" |
    xargs grep -hoE '\b[A-Za-z_][A-Za-z0-9_]*\b' | sort -u)
}

# "name library" for each symbol the linked file imports; library is "-"
# for a symbol left to a lookup at run time.
imports() {  # linked file
  "llvm-nm$VESK_LLVM_SUFFIX" -m "$1" | sed -n 's/.*(undefined).* external \([^ ]*\) (from \([^)]*\)).*/\1 \2/p;
    s/.*(undefined).* external \([^ ]*\) (dynamically looked up).*/\1 -/p'
}

# Sorts the symbols left over into the three stubs; prints what no library
# provides and fails if there is any.
classify() {  # sysroot homebrew-prefix symbols-file
  local sysroot=$1 brew=$2 symbols=$3 dir
  dir=$(dirname "$symbols")
  libsystem_identifiers "$sysroot" >"$dir/libsystem.ids"
  grep -hoE '\butf8proc_[A-Za-z0-9_]*\b' "$brew/include/utf8proc.h" | sort -u >"$dir/utf8proc.ids"
  : >"$dir/libc++.syms"
  : >"$dir/libSystem.syms"
  : >"$dir/utf8proc.syms"
  : >"$dir/unresolved.syms"
  local sym c demangled
  while read -r sym; do
    c=${sym#_}    # the C name
    c=${c%%\$*}   # without a variant suffix such as $INODE64
    if [[ $c == _Z* ]]; then
      demangled=$("llvm-cxxfilt$VESK_LLVM_SUFFIX" "$c")
      if [[ $demangled =~ ^((vtable|VTT|typeinfo|typeinfo\ name)\ for\ )?(std|__cxxabiv1):: ||
        $demangled =~ ^operator\ (new|delete) ]]; then
        echo "$sym" >>"$dir/libc++.syms"
      else
        echo "$sym  ($demangled)" >>"$dir/unresolved.syms"
      fi
    elif [[ $c =~ ^(__cxa_|__dynamic_cast$|__gxx_personality_v0$) ]]; then
      echo "$sym" >>"$dir/libc++.syms"
    elif [[ $c == utf8proc_* ]] && grep -qx "$c" "$dir/utf8proc.ids"; then
      echo "$sym" >>"$dir/utf8proc.syms"
    elif [[ $c =~ $libsystem_emitted ]] || grep -qx "$c" "$dir/libsystem.ids"; then
      echo "$sym" >>"$dir/libSystem.syms"
    else
      echo "$sym" >>"$dir/unresolved.syms"
    fi
  done <"$symbols"
  if [ -s "$dir/unresolved.syms" ]; then
    echo "unresolved symbols (no framework, libobjc, libSystem, libc++ or utf8proc provides them):" >&2
    sed 's/^/  /' "$dir/unresolved.syms" >&2
    return 1
  fi
}

# The files a target's link takes in: its objects, archives and libraries.
link_inputs() {  # build target
  ninja -C "$1" -t query "$2" |
    awk '/^  input:/ {on = 1; next} /^  outputs:/ {on = 0} on && $1 == "|" {print $2} on && $1 !~ /^\|/ {print $1}'
}

link_with_stubs() {  # build sysroot arch target
  local build=$1 sysroot=$2 arch=$3 target=$4
  local dir=$build/stubs brew syms
  brew=$sysroot$(homebrew_prefix "$arch")
  mkdir -p "$dir"
  local command
  command=$(ninja -C "$build" -t commands "$target" | tail -n 1)
  command=${command#: && }
  command=${command% && :}
  [[ $command == *" -o $target "* ]] || { echo "no link command for $target: $command" >&2; return 1; }

  # The trial link, with empty stubs and every symbol left over looked up
  # at run time.
  local trial=$target.imports-probe
  (cd "$build" && rm -f "$trial" && eval "${command/ -o $target / -o $trial } -Wl,-undefined,dynamic_lookup") ||
    { echo "the trial link failed" >&2; return 1; }
  imports "$build/$trial" >"$dir/trial.imports"
  awk '$2 == "-" {print $1}' "$dir/trial.imports" | sort -u >"$dir/leftover.syms"
  classify "$sysroot" "$brew" "$dir/leftover.syms" || return 1
  mapfile -t syms <"$dir/libSystem.syms"
  write_stub "$sysroot/usr/lib/libSystem.B.tbd" "$arch" /usr/lib/libSystem.B.dylib 1336 "${syms[@]}"
  mapfile -t syms <"$dir/libc++.syms"
  write_stub "$sysroot/usr/lib/libc++.1.tbd" "$arch" /usr/lib/libc++.1.dylib 1700 "${syms[@]}"
  mapfile -t syms <"$dir/utf8proc.syms"
  write_stub "$brew/lib/libutf8proc.tbd" "$arch" "$(homebrew_prefix "$arch")/opt/utf8proc/lib/libutf8proc.3.dylib" 3 \
    "${syms[@]}"
  echo "stubs: libSystem $(wc -l <"$dir/libSystem.syms"), libc++ $(wc -l <"$dir/libc++.syms")," \
    "utf8proc $(wc -l <"$dir/utf8proc.syms") symbols; frameworks and libobjc:" \
    "$(awk '$2 != "-"' "$dir/trial.imports" | wc -l) symbols from the SDK's .tbd files"

  # The real link, as CMake wrote it: every symbol bound to a library.
  rm -f "$build/$target" "$build/$trial"
  ninja -C "$build" "$target" || return 1
  imports "$build/$target" >"$dir/final.imports"
  if awk '$2 == "-"' "$dir/final.imports" | grep -q .; then
    echo "symbols left to a lookup at run time:" >&2
    awk '$2 == "-" {print "  " $1}' "$dir/final.imports" >&2
    return 1
  fi
  "llvm-otool$VESK_LLVM_SUFFIX" -L "$build/$target" | sed 1d
  "llvm-lipo$VESK_LLVM_SUFFIX" -archs "$build/$target" | tr -s ' ' '\n' | grep -qx "$arch" ||
    { echo "$target is not an $arch binary" >&2; return 1; }
}
