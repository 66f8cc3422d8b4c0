#!/bin/sh
# The pure core must build anywhere: no operating-system header in it.
# Allowed: the C++ standard library, utf8proc, nlohmann/json and our own.
root=${1:-.}
bad=$(cd "$root" && find src/model src/protocol src/rules src/probes src/runtime src/selfcheck \
    -maxdepth 1 \( -name '*.h' -o -name '*.cc' \) |
  grep -v -E '(_test|_posix)\.cc$|/main\.cc$' |
  xargs grep -n -E '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*<' |
  grep -v -E '<(algorithm|array|atomic|cassert|cerrno|chrono|cmath|compare|condition_variable|cstddef|cstdint|cstdio|cstdlib|cstring|deque|functional|limits|map|memory|mutex|optional|queue|set|string|string_view|thread|tuple|type_traits|unordered_map|unordered_set|utility|variant|vector|charconv|iterator|span|initializer_list|utf8proc\.h|nlohmann/json\.hpp)>')
if [ -n "$bad" ]; then
  echo "operating-system or unexpected headers in the pure core:"
  echo "$bad"
  exit 1
fi
echo "pure core includes: ok"
