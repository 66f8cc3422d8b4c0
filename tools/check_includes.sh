#!/bin/sh
# Three rules on the includes of every file under src/, at any depth, so the
# layers stay as they are (the build keeps the floors too: each library sees
# only the folders it uses, cmake/floors.cmake).
#
# Floors: an include in product code points down, or sideways within a floor,
# never up, and never by a relative path ("../"); the platform folders never
# include each other, and product code never includes testing/. Test code
# (*_test.cc and src/testing/) may include any floor.
#   1 model/   2 platform/ protocol/ rules/   3 macos/ linux/ windows/
#   4 selfcheck/   5 runtime/
#
# Pure core: everything but test code and the system code that native
# names includes no operating-system header. Allowed: the C++ standard
# library, utf8proc, nlohmann/json and our own. A new file that talks to the
# system joins that list.
#
# Platforms apart: a file belongs to at most one system, by its folder, the
# platform folders it includes and the system headers it includes (test code
# too: a Win32 test program includes nothing of linux/).
#
#   tools/check_includes.sh [SOURCE_DIR]
root=${1:-.}
cd "$root" || exit 1

# The files that talk to the operating system, and each kind of header (extended
# regular expressions).
native='^src/linux/|\.mm$|^src/macos/gcd_queue\.cc$|^src/windows/(system|win32_system)\.cc$'
native="$native|^src/(protocol/stdout|runtime/stdin_reader|runtime/process_end|selfcheck/selftest)_(posix|windows)\.cc$"
std='algorithm|array|atomic|cassert|cerrno|charconv|chrono|cmath|compare|condition_variable|cstddef'
std="$std|cstdint|cstdio|cstdlib|cstring|deque|functional|initializer_list|iterator|limits|map|memory"
std="$std|mutex|optional|queue|set|span|string|string_view|thread|tuple|type_traits|unordered_map"
std="$std|unordered_set|utility|variant|vector|utf8proc[.]h|nlohmann/json[.]hpp"
# Each system's own headers.
windows_headers='(windows|objbase|combaseapi|mmdeviceapi|audioclient|audiopolicy|endpointvolume|dwmapi'
windows_headers="$windows_headers|tlhelp32|psapi|shellapi|winuser|winnt|propsys|appmodel)[.]h"
macos_headers='(dispatch|Foundation|CoreFoundation|CoreAudio|CoreGraphics|AppKit|ApplicationServices)/.*|libproc\.h'
linux_headers='(xcb|pulse|linux)/.*|wayland-.*|sys/(prctl|mount|eventfd|syscall|sysmacros|inotify|epoll)\.h'

find src \( -name '*.h' -o -name '*.cc' -o -name '*.mm' \) | sort |
  xargs grep -H -E '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*["<]' |
  native=$native std="^($std)\$" win="^($windows_headers)\$" mac="^($macos_headers)\$" \
    lin="^($linux_headers)\$" awk '
BEGIN {
  native = ENVIRON["native"]; std = ENVIRON["std"]
  win = ENVIRON["win"]; mac = ENVIRON["mac"]; lin = ENVIRON["lin"]
}
function floor(folder) {
  if (folder == "model") return 1
  if (folder == "platform" || folder == "protocol" || folder == "rules") return 2
  if (folder == "macos" || folder == "linux" || folder == "windows") return 3
  if (folder == "selfcheck") return 4
  if (folder == "runtime") return 5
  if (folder == "testing") return 9
  return 0
}
function fail(message) { print message; status = 1 }
function belongs(file, name) {
  if (!((file, name) in seen)) { seen[file, name] = 1; systems[file] = systems[file] " " name }
}
{
  colon = index($0, ":")
  file = substr($0, 1, colon - 1)
  line = substr($0, colon + 1)
  split(file, part, "/")
  from = part[2]
  test = (from == "testing" || file ~ /_test\.cc$/)
  if (from == "macos" || from == "linux" || from == "windows") belongs(file, from)
  if (match(line, /"[^"]*"/)) {
    name = substr(line, RSTART + 1, RLENGTH - 2)
    if (name ~ /(^|\/)\.\.\//) fail(file " includes " name " by a relative path")
    if (split(name, to, "/") < 2) next
    if (to[1] == "macos" || to[1] == "linux" || to[1] == "windows") belongs(file, to[1])
    if (test || to[1] == from) next
    mine = floor(from); theirs = floor(to[1])
    if (theirs > mine || (theirs == 3 && mine == 3))
      fail(file " includes " to[1] "/, which is not below " from "/")
  } else if (match(line, /<[^>]*>/)) {
    name = substr(line, RSTART + 1, RLENGTH - 2)
    if (name ~ win) belongs(file, "windows")
    if (name ~ mac) belongs(file, "macos")
    if (name ~ lin) belongs(file, "linux")
    if (!test && file !~ native && name !~ std)
      fail(file " includes <" name ">, an operating-system or unexpected header in the pure core")
  }
}
END {
  for (file in systems)
    if (split(systems[file], names, " ") > 1) fail(file " belongs to more than one system:" systems[file])
  if (!status) print "includes: every floor points down, the pure core is pure, the systems apart"
  exit status
}'
