# The two Debian packages, built by CPack from one build: thermavik (the window) and thermavik-cli (the
# headless programs and the recording service). Install rules name one of these components each.
#
# The package version and maintainer are those of the newest entry of packaging/changelog, as Debian takes
# them from its changelog; its upstream part must be the program's own version.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" changelogHead LIMIT_COUNT 1)
if(NOT changelogHead MATCHES "^thermavik \\(([0-9.]+)-([0-9]+)\\)")
    message(FATAL_ERROR "packaging/changelog does not begin with an entry for thermavik: ${changelogHead}")
endif()
set(THERMAVIK_PACKAGE_RELEASE "${CMAKE_MATCH_2}")
if(NOT CMAKE_MATCH_1 VERSION_EQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog is for ${CMAKE_MATCH_1}, the program is ${PROJECT_VERSION}")
endif()
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" changelogTrailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" THERMAVIK_PACKAGE_MAINTAINER "${changelogTrailer}")

# thermavik_gzip(<file> <output variable>): a build step that compresses file as Debian wants its
# manual pages and changelogs (gzip -9, no name or time stamp inside); the variable gets the result.
function(thermavik_gzip file outputVariable)
    get_filename_component(name "${file}" NAME)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
    add_custom_command(OUTPUT "${output}"
        COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${file}" "${output}"
        DEPENDS "${file}"
        COMMENT "Compressing ${name}"
        VERBATIM)
    add_custom_target(gzip-${name} ALL DEPENDS "${output}")
    set(${outputVariable} "${output}" PARENT_SCOPE)
endfunction()

# thermavik_manual_page(<page> <component>): installs the manual page <page> (beside the calling
# CMakeLists.txt) into section 1.
function(thermavik_manual_page page component)
    thermavik_gzip("${CMAKE_CURRENT_SOURCE_DIR}/${page}" compressed)
    install(FILES "${compressed}" DESTINATION share/man/man1 COMPONENT ${component})
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME thermavik)
set(CPACK_PACKAGE_VENDOR "TALVO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL thermavik thermavik-cli)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${THERMAVIK_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${THERMAVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_THERMAVIK_PACKAGE_NAME thermavik)
set(CPACK_DEBIAN_THERMAVIK_PACKAGE_SECTION science)
# Whoever had the single 1.8 package gets its recording service back through the new one.
set(CPACK_DEBIAN_THERMAVIK_PACKAGE_RECOMMENDS "thermavik-cli")
set(CPACK_DEBIAN_THERMAVIK_DESCRIPTION
"configure and monitor the TALVO ZQTMV500 temperature monitor
thermavik is the desktop program for the TALVO ZQTMV500 temperature monitor,
a serial-attached instrument for cryostats and laboratory set-ups. It shows
the instrument's identity, plots the live temperature and records it to CSV,
tab-separated text or an XLSX workbook, reads back and edits the sensor,
relay, output and display settings, uploads custom sensor calibration tables,
upgrades the firmware from signed images and calibrates the ADC input and the
DAC output. A viewer shows earlier recordings with their statistics.

thermavik-report writes a recording's report page as a PDF (the plot, the
statistics with the mean kinetic temperature, the gaps, the excursions beyond
the limits and the file's SHA-256) without needing a display.

Opening a serial port needs membership of the dialout group. The headless
tool, the instrument simulator and the recording service are in the package
thermavik-cli.")

set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_NAME thermavik-cli)
set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_SECTION science)
# The service's user comes from sysusers.d through the maintainer scripts.
set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# These files were in the single thermavik package up to 1.8.
set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_BREAKS "thermavik (<< ${PROJECT_VERSION}-${THERMAVIK_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_REPLACES "thermavik (<< ${PROJECT_VERSION}-${THERMAVIK_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_THERMAVIK-CLI_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/maintainer-scripts/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/maintainer-scripts/postrm")
set(CPACK_DEBIAN_THERMAVIK-CLI_DESCRIPTION
"headless tool, simulator and recording service for TALVO temperature monitors
thermavik-cli configures and monitors any number of TALVO ZQTMV500
temperature monitors at once without a window: it lists the serial ports,
identifies the instruments, reads and changes their settings, records their
readings to CSV, tab-separated or XLSX files and to an MQTT broker, uploads
calibration tables and upgrades the firmware from signed images. It needs none
of the window's libraries.

The template unit thermavik-record@.service records one port unattended as
the system user thermavik, in a sandbox that reaches only the serial ports,
the network and its state folder.

The package also holds thermavik-sim, which plays the instrument on a
pseudo-terminal, and thermavik-fwpack, which makes signing keys and signed
firmware images.")

include(CPack)
