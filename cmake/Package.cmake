# The Debian package: what is installed where, built by CPack's DEB generator into
# build/<preset>/brackmoor-key_<version>_<arch>.deb by the target `deb` (scripts/package).
#
# Everything comes from the install rules below, one component per kind of file, with paths
# relative to the prefix, which is /usr in the package:
#   plugins  lib/vst3/BrackmoorKey.vst3, lib/lv2/BrackmoorKey.lv2 (and the Vamp library in lib/vamp)
#   tools    bin/brackmoor-key, bin/plugin-host, share/man/man1/*.1.gz
#   docs     share/doc/brackmoor-key: README.md, LICENSE, THIRD-PARTY, copyright, changelog.gz
# Included last, after every target is defined, so that the package and its test see them all.

set(BRACKMOOR_PACKAGE_NAME "brackmoor-key")
set(BRACKMOOR_PACKAGE_MAINTAINER "Brackmoor Audio <packages@brackmooraudio.com>" CACHE STRING
    "Maintainer field of the Debian package")
set(BRACKMOOR_PACKAGE_DOC "share/doc/${BRACKMOOR_PACKAGE_NAME}")
# The Vamp plug-in library's target. When the build has it, its install rule puts it into the
# package and the package test checks that Vamp hosts find it.
set(BRACKMOOR_VAMP_TARGET brackmoor_vamp)

# The package's own files are built by `deb`, not by `make install`, which should not build the
# whole tree first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# ------------------------------------------------------------------------------------------------
# Plug-ins, their bundles copied whole.
install(DIRECTORY "${BRACKMOOR_VST3_BUNDLE}" DESTINATION lib/vst3 COMPONENT plugins USE_SOURCE_PERMISSIONS)
install(DIRECTORY "${BRACKMOOR_LV2_BUNDLE}" DESTINATION lib/lv2 COMPONENT plugins USE_SOURCE_PERMISSIONS)

# When the install strips (the package's always does), every program and module is stripped as
# Debian strips them: the bundles' modules, which install(DIRECTORY) leaves alone, and the notes
# and compiler comments that a plain strip of the programs keeps.
function(brackmoor_strip_installed component file)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()" COMPONENT ${component})
endfunction()
brackmoor_strip_installed(plugins "lib/vst3/BrackmoorKey.vst3/Contents/x86_64-linux/$<TARGET_FILE_NAME:BrackmoorKey_VST3>")
brackmoor_strip_installed(plugins "lib/lv2/BrackmoorKey.lv2/$<TARGET_FILE_NAME:BrackmoorKey_LV2>")

# ------------------------------------------------------------------------------------------------
# Tools and their manual pages, written by help2man (Debian: help2man) from each program's own
# --help and --version, with the sections in packaging/man.h2m.
install(TARGETS brackmoor-key plugin-host RUNTIME DESTINATION bin COMPONENT tools)
brackmoor_strip_installed(tools "bin/$<TARGET_FILE_NAME:brackmoor-key>")
brackmoor_strip_installed(tools "bin/$<TARGET_FILE_NAME:plugin-host>")

find_program(BRACKMOOR_HELP2MAN help2man)
if(NOT BRACKMOOR_HELP2MAN)
    message(WARNING "help2man not found: run scripts/setup; the package is built without manual pages")
endif()
set(man_pages "")
foreach(tool_and_name "brackmoor-key|key and tempo of audio files and music folders, as the plug-in detects them"
                      "plugin-host|load the Brackmoor Key plug-in as a host does")
    string(REPLACE "|" ";" tool_and_name "${tool_and_name}")
    list(GET tool_and_name 0 tool)
    list(GET tool_and_name 1 name)
    set(page "${CMAKE_BINARY_DIR}/man/${tool}.1")
    if(BRACKMOOR_HELP2MAN)
        add_custom_command(OUTPUT "${page}.gz"
            COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
            COMMAND "${BRACKMOOR_HELP2MAN}" --no-info --section 1 --name "${name}"
                    --include "${PROJECT_SOURCE_DIR}/packaging/man.h2m" --output "${page}" "$<TARGET_FILE:${tool}>"
            COMMAND gzip -9nf "${page}"
            DEPENDS ${tool} "${PROJECT_SOURCE_DIR}/packaging/man.h2m"
            VERBATIM)
        list(APPEND man_pages "${page}.gz")
        install(FILES "${page}.gz" DESTINATION share/man/man1 COMPONENT tools)
    endif()
endforeach()
add_custom_target(brackmoor_man_pages DEPENDS ${man_pages})

# ------------------------------------------------------------------------------------------------
# Documents. The changelog names the package's version; its date is the build's (SOURCE_DATE_EPOCH
# when set).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
    COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/packaging/changelog"
    DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
    VERBATIM)
add_custom_target(brackmoor_changelog DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
install(FILES README.md LICENSE THIRD-PARTY packaging/copyright "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${BRACKMOOR_PACKAGE_DOC}" COMPONENT docs PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME "${BRACKMOOR_PACKAGE_NAME}"
        COMPONENT docs PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ------------------------------------------------------------------------------------------------
# CPack: one Debian package of the components above, its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING "ALL_COMPONENTS_IN_ONE")
set(CPACK_COMPONENTS_ALL plugins vamp tools docs)
set(CPACK_PACKAGE_NAME "${BRACKMOOR_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brackmoor Audio")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "key and tempo detection plug-in (VST3, LV2, Vamp) and file analyser")
set(CPACK_PACKAGE_DESCRIPTION
    "Brackmoor Key listens to a track while the song plays and detects its
musical key (the 24 major and natural-minor keys) and its tempo, with
ranked alternatives and a confidence. Audio passes through unchanged, with
zero latency. The key can be handed on as clipboard text and through a
shared Link to sibling plug-ins.

This package holds the plug-in as VST3 (/usr/lib/vst3) and LV2
(/usr/lib/lv2), and, when built, as a Vamp plug-in (/usr/lib/vamp);
brackmoor-key, which analyses audio files and music folders and can write
the key and tempo into their tags; and plugin-host, which loads the
plug-in as a host does.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRACKMOOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brackmooraudio.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE loads the X11 libraries when the plug-in opens its window, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxss1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# `deb` builds what the package holds, then the package.
add_custom_target(deb
    COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    USES_TERMINAL VERBATIM)
add_dependencies(deb BrackmoorKey_VST3 BrackmoorKey_LV2 brackmoor-key plugin-host brackmoor_man_pages brackmoor_changelog)
if(TARGET ${BRACKMOOR_VAMP_TARGET})
    add_dependencies(deb ${BRACKMOOR_VAMP_TARGET})
endif()

# ------------------------------------------------------------------------------------------------
# The package installed on this machine with dpkg, used from the system folders by Debian's tools
# and ours, and removed (tests/package/install-test). It needs root and changes the system, so it
# runs alone, in release builds only; it is skipped without root or when the package is installed
# already.
get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT multi_config AND NOT BRACKMOOR_FUZZ)
    add_test(NAME package_install
             COMMAND "${PROJECT_SOURCE_DIR}/tests/package/install-test" --build "${CMAKE_BINARY_DIR}"
                     --version "${PROJECT_VERSION}" --demo "${PROJECT_SOURCE_DIR}/examples/demo.ogg"
                     "$<$<TARGET_EXISTS:${BRACKMOOR_VAMP_TARGET}>:--vamp>"
             COMMAND_EXPAND_LISTS)
    set_tests_properties(package_install PROPERTIES LABELS "package" RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
