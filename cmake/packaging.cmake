# Installation and packages. `cmake --install BUILD [--prefix DIR]` puts the
# helper in bin/, its manual page vesk-detect(1) in share/man/man1/, its
# documents, licence and third-party notices in share/doc/vesk-detect/ (on
# Linux with the Debian copyright and changelog files) and the protocol's JSON
# Schema files in share/vesk-detect/schema/. `cpack --config
# BUILD/CPackConfig.cmake` builds a .deb (Linux) and a .tar.gz of the same
# tree; the package's binary is stripped of its debug information.
include(GNUInstallDirs)

# Besides project(), the version is written in the newest changelog entry
# and in the manual page (its title line, and what --version prints): the
# first two are checked here.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog VESK_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT VESK_CHANGELOG_HEAD MATCHES "^vesk-detect \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/docs/vesk-detect.1 VESK_MAN_TITLE REGEX "^\\.TH ")
if(NOT VESK_MAN_TITLE MATCHES "\"vesk-detect ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/vesk-detect.1: the .TH line does not name version ${PROJECT_VERSION}")
endif()

install(TARGETS vesk-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE THIRD_PARTY_NOTICES docs/protocol.md docs/linux.md
  docs/reliability.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB VESK_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/schema/*.schema.json)
install(FILES ${VESK_SCHEMAS} DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk-detect/schema)

# The manual page, and on Linux the changelog, go in gzipped (as Debian
# wants them); without gzip the manual page goes in as it is.
find_program(VESK_GZIP gzip)
set(VESK_GZIPPED "")
function(vesk_gzip source output)
  get_filename_component(folder ${output} DIRECTORY)
  # Every generator: Make does not make an output's folder, Ninja does.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${VESK_GZIP} -DINPUT=${source} -DOUTPUT=${output}
      -P ${CMAKE_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/gzip.cmake
    VERBATIM)
  set(VESK_GZIPPED ${VESK_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
if(NOT WIN32)
  if(VESK_GZIP)
    vesk_gzip(${CMAKE_SOURCE_DIR}/docs/vesk-detect.1 ${CMAKE_BINARY_DIR}/doc/vesk-detect.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/doc/vesk-detect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES docs/vesk-detect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
if(NOT APPLE AND NOT WIN32)
  if(NOT VESK_GZIP)
    message(FATAL_ERROR "gzip is needed to install the changelog")
  endif()
  vesk_gzip(${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(VESK_GZIPPED)
  add_custom_target(vesk_gzipped_docs ALL DEPENDS ${VESK_GZIPPED})
endif()

set(CPACK_PACKAGE_NAME vesk-detect)
set(CPACK_PACKAGE_VENDOR "vesk-detect developers")
# The project's address: the maintainers, not a person.
set(CPACK_PACKAGE_CONTACT
  "vesk-detect developers <maintainers@users.noreply.c-seed-fd987e38.example>")
# Debian's limits: a synopsis under 80 characters, description lines of at
# most 80.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "microphone users and app windows, for call apps")
set(CPACK_PACKAGE_DESCRIPTION
  "A small helper that desktop call and meeting apps start as a child process.\n\
Over its standard streams it writes one-line JSON messages telling which\n\
processes capture the microphone and how many on-screen windows the meeting\n\
apps and the microphone users' apps have, so that the app can tell that a\n\
call is under way. It reads PulseAudio or PipeWire through libpulse, X11\n\
through xcb, Wayland toplevel lists and /proc.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack asks dpkg for the architecture, which is the build machine's: a
# cross build names its target's (tools/arm64/toolchain.cmake).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages the binary links, as dpkg-shlibdeps finds them, and
# those it opens at run time (dpkg-shlibdeps cannot see them): libpulse,
# libxcb with the three extensions the window list asks, and libdbus.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libpulse0, libxcb1, libxcb-res0, libxcb-randr0, libxcb-xinerama0, libdbus-1-3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
