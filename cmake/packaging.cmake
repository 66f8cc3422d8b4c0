# Installation and packages. `cmake --install BUILD [--prefix DIR]` puts the
# helper in bin/, its documents in share/doc/vesk-detect/ and the protocol's
# JSON Schema files in share/vesk-detect/schema/. `cpack --config
# BUILD/CPackConfig.cmake` builds a .deb (Linux) and a .tar.gz of the same
# tree; the package's binary is stripped of its debug information.
include(GNUInstallDirs)

install(TARGETS vesk-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/protocol.md docs/linux.md docs/reliability.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB VESK_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/schema/*.schema.json)
install(FILES ${VESK_SCHEMAS} DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk-detect/schema)

set(CPACK_PACKAGE_NAME vesk-detect)
set(CPACK_PACKAGE_VENDOR "vesk-detect developers")
set(CPACK_PACKAGE_CONTACT "vesk-detect developers <vesk-detect@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Helper for call apps: which processes capture the microphone, and their apps' windows")
set(CPACK_PACKAGE_DESCRIPTION
  "A small child process for desktop call and meeting apps. It writes one-line JSON messages\n\
telling which processes capture the microphone and how many on-screen windows the meeting apps\n\
and the microphone users' apps have, so that the app can tell that a call is under way.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
