# Installing and packing: `cmake --install` puts the four programs and the engine's proxy script
# evaluator side by side in <prefix>/bin (they start each other by name from their own folder, as
# in build/bin), the desktop entry and icons (desktop/CMakeLists.txt), the completions of `orvane` and the licence; `cpack` packs that
# tree as a Debian package (its dependencies from dpkg-shlibdeps) and as a folder archive.

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(orvane_programs orvaned orvane-pac orvane orvane-nmh)
if(TARGET orvane-desktop)
  list(APPEND orvane_programs orvane-desktop)
endif()
install(TARGETS ${orvane_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The packaging step records the package's kind in its copy of orvane-desktop (see
# desktop/core/package.hpp); a plain install leaves it as built.
if(TARGET orvane-desktop)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "packaging needs objcopy to record the package kind")
  endif()
  install(CODE "set(orvane_objcopy \"${CMAKE_OBJCOPY}\")
set(orvane_desktop_installed \"${CMAKE_INSTALL_BINDIR}/orvane-desktop\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/package_kind.cmake)
endif()

# The completion scripts, written by the built `orvane` itself.
install(CODE "set(orvane_cli \"$<TARGET_FILE:orvane>\")
set(orvane_datadir \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/completions.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane RENAME copyright)

if(ORVANE_SANITIZE OR ORVANE_TSAN OR ORVANE_AUTOMATION)
  message(STATUS "Packages of this build carry sanitizers or the WebDriver switch: for tests only")
endif()

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR Quindel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quindel <orvane@quindel.com>" CACHE STRING "Maintainer of the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Download manager with a background engine, a command line and a desktop program")
set(CPACK_PACKAGE_DESCRIPTION
    "ORVANE downloads over HTTP(S), FTP(S), SFTP, BitTorrent, HLS and DASH through one background
engine, orvaned. The package holds the engine, the command line orvane, the browser bridge
orvane-nmh and the desktop program orvane-desktop.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME orvane-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `xdg-mime` makes the program the handler of orvane: links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack once per generator: which kind the step above records.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_generators.cmake)

include(CPack)
