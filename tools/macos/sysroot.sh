# Sourced by tools/macos_check.sh: arranges a macOS SDK as a sysroot that
# clang and ld64.lld know how to search, plus a Homebrew-like prefix with
# the headers of the libraries the helper and its tests build with.
#
#   <sysroot>/usr/include               -> the SDK's include/ (libc++ in c++/v1)
#   <sysroot>/System/Library/Frameworks the SDK's frameworks
#   <sysroot>/usr/lib                   the SDK's libobjc stubs; libSystem and
#                                       libc++ stubs (written by stubs.sh)
#   <sysroot>/<install name>.tbd        each of the SDK's .tbd files, where
#                                       ld64.lld looks for a re-exported library
#   <sysroot>/<homebrew>/include        utf8proc.h, nlohmann/, gtest/, gmock/
#   <sysroot>/<homebrew>/lib            the utf8proc stub, its pkg-config file,
#                                       CMake package files for nlohmann/json and
#                                       GoogleTest (headers only: the tests are
#                                       compiled, never linked)

# Where Homebrew lives on a Mac of each architecture.
homebrew_prefix() {  # arch
  if [ "$1" = arm64 ]; then echo /opt/homebrew; else echo /usr/local; fi
}

# The SDK's frameworks, each with its .tbd file also at its install name (say
# Foundation.framework/Versions/C/Foundation.tbd): the SDK keeps only the
# Versions/Current copy, and re-exports name the versioned path.
link_frameworks() {  # sdk sysroot
  local sdk=$1 sysroot=$2 fw entry tbd name link
  for fw in "$sdk"/Frameworks/*.framework; do
    mkdir "$sysroot/System/Library/Frameworks/${fw##*/}"
    for entry in "$fw"/*; do
      [ "${entry##*/}" = Versions ] || ln -s "$entry" "$sysroot/System/Library/Frameworks/${fw##*/}/"
    done
  done
  for tbd in "$sdk"/lib/*.tbd; do ln -s "$tbd" "$sysroot/usr/lib/"; done
  while read -r tbd; do
    name=$(sed -n "s/^install-name: *'\{0,1\}\([^']*\)'\{0,1\} *\$/\1/p" "$tbd" | head -n 1)
    [ -n "$name" ] || continue
    link=$sysroot${name%.dylib}.tbd
    [ -e "$link" ] || { mkdir -p "$(dirname "$link")" && ln -s "$tbd" "$link"; }
  done < <(find "$sdk/Frameworks" "$sdk/lib" -name '*.tbd' | sort)
}

make_sysroot() {  # sdk sysroot arch headers
  local sdk=$1 sysroot=$2 arch=$3 headers=$4
  local brew
  brew=$sysroot$(homebrew_prefix "$arch")
  rm -rf "$sysroot"
  mkdir -p "$sysroot/usr/lib" "$sysroot/System/Library/Frameworks" "$brew/include" "$brew/lib/pkgconfig" \
    "$brew/lib/cmake/nlohmann_json" "$brew/lib/cmake/GTest"
  ln -s "$sdk/include" "$sysroot/usr/include"
  link_frameworks "$sdk" "$sysroot"
  cat >"$sysroot/SDKSettings.json" <<JSON
{"CanonicalName": "macosx14.2", "DisplayName": "macOS 14.2", "Version": "14.2", "MaximumDeploymentTarget": "14.2.99"}
JSON
  write_stub "$sysroot/usr/lib/libSystem.B.tbd" "$arch" /usr/lib/libSystem.B.dylib 1336
  write_stub "$sysroot/usr/lib/libc++.1.tbd" "$arch" /usr/lib/libc++.1.dylib 1700
  ln -s libSystem.B.tbd "$sysroot/usr/lib/libSystem.tbd"
  ln -s libc++.1.tbd "$sysroot/usr/lib/libc++.tbd"
  write_stub "$brew/lib/libutf8proc.tbd" "$arch" "$(homebrew_prefix "$arch")/opt/utf8proc/lib/libutf8proc.3.dylib" 3

  local h
  for h in utf8proc.h nlohmann gtest gmock; do ln -s "$headers/$h" "$brew/include/$h"; done
  local version
  version=$(sed -n 's/^Version: *//p' "$(pkg-config --variable=pcfiledir libutf8proc 2>/dev/null)/libutf8proc.pc" \
    2>/dev/null || true)
  cat >"$brew/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$(homebrew_prefix "$arch")
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libutf8proc
Description: UTF8 processing
Version: ${version:-2.8.0}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir}
PC
  local json_version
  json_version=$(awk '/#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) / {v = v (v ? "." : "") $3} END {print v}' \
    "$headers/nlohmann/detail/abi_macros.hpp" "$headers/nlohmann/json.hpp" 2>/dev/null | head -n 1)
  cat >"$brew/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<CMAKE
get_filename_component(_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${_prefix}/include")
endif()
CMAKE
  cat >"$brew/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<CMAKE
set(PACKAGE_VERSION "${json_version:-3.11.2}")
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
CMAKE
  cat >"$brew/lib/cmake/GTest/GTestConfig.cmake" <<'CMAKE'
get_filename_component(_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_lib})
    add_library(GTest::${_lib} INTERFACE IMPORTED)
    set_target_properties(GTest::${_lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include")
  endif()
endforeach()
CMAKE
}
