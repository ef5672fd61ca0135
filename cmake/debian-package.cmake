# The Debian package (make package): what Debian's policy asks of every
# package and lintian checks, a copyright file in the machine-readable
# format and a changelog in Debian's own format under
# /usr/share/doc/zt-tools, programs stripped to what they run on, and an
# archive that is the same bytes whenever the same commit is packaged (see
# tests/package/reproducible.sh).

# --------------------------------------------------------------- changelog

# debian/changelog is the project's changelog. Its newest entry must be the
# version being built, or the package would describe another release.
set(ZT_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZT_CHANGELOG}
                                                               ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${ZT_CHANGELOG} newest_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT newest_entry MATCHES "^zt-tools \\(${version_pattern}\\) ")
  message(FATAL_ERROR "debian/changelog begins with '${newest_entry}': "
                      "its newest entry must be zt-tools (${PROJECT_VERSION})")
endif()
zt_compressed(${ZT_CHANGELOG} changelog)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --------------------------------------------------------------- copyright

# Made from LICENSE, so that the license is written down once: the
# copyright line becomes the Copyright field, the rest the license text.
# Debian's short name for this license (the MIT license in this wording)
# is Expat.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line before the text")
endif()
set(holders ${CMAKE_MATCH_1})
# Continuation lines of a field begin with a space, and an empty one is ".".
string(REPLACE "\n\n" "\n.\n" license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zt-tools

Files: *
Copyright: @holders@
License: Expat
@license_text@
")
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------- programs

# A stripped install (CPack's, or cmake --install --strip) also drops the
# .comment section, where every object file the programs are linked from
# names its compiler: of no use at run time, and lintian flags it.
if(NOT WIN32 AND CMAKE_OBJCOPY)
  foreach(program zt-sort zt-fix zt-check zt-export zt-import)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
endif()

# ----------------------------------------------------------------- package

# The project has no mail domain: .invalid is reserved never to be one.
set(ZT_PACKAGE_MAINTAINER "zt-tools maintainers <maintainers@zt-tools.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zt-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "maintenance programs for the Vendrake review database files")
# The long description; CPack puts the summary line in front of it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The review database keeps its reviews in headerless files of fixed-length
records.  zt-sort puts the reviews in title order, drops blank titles and
renumbers the latest list; zt-fix converts the files once from the 3.00
record layout to 4.00; zt-check reports, without changing anything, what
state a database directory is in and what the other two would do; zt-export
writes the reviews out as JSON Lines or CSV, and zt-import writes them, edited
or not, back into a database.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time dependencies (the C and C++ libraries) are computed from the
# executables by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
