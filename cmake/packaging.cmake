# The udev rule that opens the boards to their users, and the Debian package of everything
# installed (cpack -G DEB in the build directory).
install(FILES ${PROJECT_SOURCE_DIR}/udev/60-kstx.rules DESTINATION lib/udev/rules.d)

# The package carries the version kstx reports. That is a fixed identifier, not a dotted number
# project() could hold, so it is read from the header that defines it.
set(version_source ${PROJECT_SOURCE_DIR}/src/velk/frame/tool_version.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_source})
file(STRINGS ${version_source} version_line REGEX "string tool_version = \"[^\"]+\"")
if(NOT version_line MATCHES "\"([^\"]+)\"")
    message(FATAL_ERROR "No version identifier found in ${version_source}")
endif()
set(KSTX_VERSION ${CMAKE_MATCH_1})

set(KSTX_PACKAGE_MAINTAINER "kstx maintainers <kstx-maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kstx)
set(CPACK_PACKAGE_VERSION ${KSTX_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drives the Kestrelix ASIC test board")
set(CPACK_PACKAGE_DESCRIPTION
    "kstx identifies, resets and reprograms the Kestrelix test board (a Velk FPGA core behind
an FTDI FT2232), configures its ASIC, runs discriminator scans, TDC calibrations and data
acquisitions. kstx-sim emulates whole boards, on a socket or on a virtual USB bus; kstx-plot
plots the files kstx writes. Includes a udev rule for non-root access to the boards and the
bash completion of kstx.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KSTX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps (dpkg-dev) names the packages of the libraries the programs link: Boost's
# program_options of the version found, libftdi1, libusb, umockdev for kstx-sim.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kstx-plot runs with Debian's Python and needs its numerical packages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, python3-scipy, python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
