# Debian packages, one per install component:
#   libzansdk0     (runtime)      the shared library and the udev rule
#   libzansdk-dev  (development)  headers, zansdk.pc, the CMake package
#   zansdk-tools   (tools)        zancam, zansim and their man pages
# Include this at the end of the top-level CMakeLists.txt, after every
# install() rule. Build with: cpack --config BUILD/CPackConfig.cmake -G DEB
set(CPACK_PACKAGE_NAME "zansdk")
set(CPACK_PACKAGE_VENDOR "libzansdk developers")
set(CPACK_PACKAGE_CONTACT "libzansdk developers <zansdk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK for a cooled CCD camera attached by USB")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_COMPONENTS_ALL runtime development tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Depends on system libraries come from dpkg-shlibdeps; those between our own
# packages are explicit, since dpkg-shlibdeps cannot see an uninstalled one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/ZanSDK")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libzansdk0")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "SDK for a cooled CCD camera attached by USB: shared library\n The library libzansdk.so.0 on libusb-1.0, and the udev rule that gives\n the logged-in user and the group plugdev access to the camera.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# Our own maintainer scripts replace CPack's, so they run ldconfig too.
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/udev/${script}.in
    ${CMAKE_BINARY_DIR}/packaging/debian-runtime/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${CMAKE_BINARY_DIR}/packaging/debian-runtime/postinst;${CMAKE_BINARY_DIR}/packaging/debian-runtime/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(ZANSDK_DEB_EXACT "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libzansdk-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzansdk0 ${ZANSDK_DEB_EXACT}, libusb-1.0-0-dev, pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "SDK for a cooled CCD camera attached by USB: development files\n C headers and the header-only C++ interface under include/zansdk,\n zansdk.pc and the CMake package ZanSDK (target ZanSDK::zansdk).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "zansdk-tools")
# zansim preloads libumockdev-preload.so.0, which the package umockdev ships.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzansdk0 ${ZANSDK_DEB_EXACT}, umockdev")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "SDK for a cooled CCD camera attached by USB: command-line tools\n zancam lists cameras, shows their parameters, drives cooler, shutter,\n serial ports and EEPROM, and captures frames to FITS with PNG previews.\n zansim runs a program against simulated cameras.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "science")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Library")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS runtime)
