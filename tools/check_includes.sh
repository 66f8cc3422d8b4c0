#!/bin/sh
# Two rules on the includes under src/, so the layers stay as they are.
#
# Floors: an include in product code points down, or sideways within a floor,
# never up; the platform folders never include each other, and product code
# never includes testing/. Test code (*_test.cc and src/testing/) may include
# anything.
#   1 model/   2 platform/ protocol/ rules/   3 macos/ linux/ windows/
#   4 selfcheck/   5 runtime/
#
# Pure core: outside the platform folders' native files, *_posix.cc,
# *_windows.cc and main.cc, no operating-system header. Allowed: the C++
# standard library, utf8proc, nlohmann/json and our own.
root=${1:-.}
cd "$root" || exit 1
status=0

floor() {
  case $1 in
    model) echo 1 ;;
    platform | protocol | rules) echo 2 ;;
    macos | linux | windows) echo 3 ;;
    selfcheck) echo 4 ;;
    runtime) echo 5 ;;
    testing) echo 9 ;;
    *) echo 0 ;;
  esac
}

for file in $(find src -mindepth 2 -maxdepth 2 \( -name '*.h' -o -name '*.cc' -o -name '*.mm' \) | sort); do
  case $file in src/testing/* | *_test.cc) continue ;; esac
  from=$(echo "$file" | cut -d/ -f2)
  mine=$(floor "$from")
  for to in $(sed -n -E 's@^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*"([a-z_]+)/.*@\2@p' "$file" | sort -u); do
    theirs=$(floor "$to")
    if [ "$to" = "$from" ]; then continue; fi
    if [ "$theirs" -gt "$mine" ] || { [ "$theirs" -eq 3 ] && [ "$mine" -eq 3 ]; }; then
      echo "$file includes $to/, which is not below $from/"
      status=1
    fi
  done
done

bad=$(find src/model src/platform src/protocol src/rules src/macos src/selfcheck src/runtime \
    -maxdepth 1 \( -name '*.h' -o -name '*.cc' \) |
  grep -v -E '(_test|_posix|_windows)\.cc$|/main\.cc$|^src/macos/gcd_queue\.(h|cc)$' |
  xargs grep -n -E '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*<' |
  grep -v -E '<(algorithm|array|atomic|cassert|cerrno|chrono|cmath|compare|condition_variable|cstddef|cstdint|cstdio|cstdlib|cstring|deque|functional|limits|map|memory|mutex|optional|queue|set|string|string_view|thread|tuple|type_traits|unordered_map|unordered_set|utility|variant|vector|charconv|iterator|span|initializer_list|utf8proc\.h|nlohmann/json\.hpp)>')
if [ -n "$bad" ]; then
  echo "operating-system or unexpected headers in the pure core:"
  echo "$bad"
  status=1
fi
[ $status -eq 0 ] && echo "includes: every floor points down, the pure core is pure"
exit $status
