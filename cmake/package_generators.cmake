# cpack reads this once per generator (CPACK_GENERATOR is the one running): the package kind that
# cmake/package_kind.cmake writes into orvane-desktop.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES "ORVANE_PACKAGE_KIND=deb")
elseif(CPACK_GENERATOR MATCHES "^T(GZ|XZ|BZ2|ZST)$")
  set(CPACK_CUSTOM_INSTALL_VARIABLES "ORVANE_PACKAGE_KIND=tar")
else()
  set(CPACK_CUSTOM_INSTALL_VARIABLES "ORVANE_PACKAGE_KIND=")
endif()
