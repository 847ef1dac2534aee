# The install layout (`cmake --install`) and the Debian package (CPack). The layout is the program, its
# desktop entry and AppStream metadata named by the configuration's identifier, and the bundle icons
# in the hicolor icon theme; the page and the window icon are inside the program already. The Debian
# package adds its copyright file and changelog, which no other install wants.
include(GNUInstallDirs)

file(READ ${CMAKE_SOURCE_DIR}/config/app.json _vq_app_json)
string(JSON VQ_IDENTIFIER GET "${_vq_app_json}" identifier)
string(JSON _vq_app_version GET "${_vq_app_json}" version)
if(NOT _vq_app_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app.json gives version ${_vq_app_version}, the project ${PROJECT_VERSION}")
endif()

set(_vq_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/launcher.desktop.in ${_vq_packaging}/${VQ_IDENTIFIER}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/launcher.metainfo.xml.in
               ${_vq_packaging}/${VQ_IDENTIFIER}.metainfo.xml @ONLY)

install(TARGETS vantor-quell-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
install(FILES ${_vq_packaging}/${VQ_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT launcher)
install(FILES ${_vq_packaging}/${VQ_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT launcher)
set(_vq_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size 32x32 128x128 256x256 512x512)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}.png DESTINATION ${_vq_icons}/${size}/apps
          RENAME ${VQ_IDENTIFIER}.png COMPONENT launcher)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION ${_vq_icons}/scalable/apps
        RENAME ${VQ_IDENTIFIER}.svg COMPONENT launcher)

# Debian wants the changelog compressed at the highest level and without a time stamp, so that the
# same text always gives the same file.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${_vq_packaging}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set(_vq_doc ${CMAKE_INSTALL_DATADIR}/doc/vantor-quell-launcher)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_vq_packaging}/changelog.gz DESTINATION ${_vq_doc}
        COMPONENT debian EXCLUDE_FROM_ALL)

# Installing never builds: scripts/package builds the program first, and CPack would otherwise build
# every test program before it packs one.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-quell-launcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR brellix)
set(CPACK_PACKAGE_CONTACT "brellix <launcher@vantor-quell.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and updater of the online game Vantor Quell")
# Lines of at most 80 characters, as Debian asks of a package's description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "The launcher keeps the Vantor Quell client verified and up to date, and starts"
       "it: it fetches the signed release manifest, downloads the client with resume"
       "and retries, checks its digest and size, and swaps it into place. With a game"
       "key it starts the client online with a ticket, without one offline.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};launcher;/"
                                 "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The section "games" is for programs in /usr/games; a launcher in /usr/bin stands in "misc".
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program is stripped, and its debug information goes into a package of its own.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
