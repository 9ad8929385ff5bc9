# Installing and packaging the desktop application: the executable, its
# information dictionary and QML (installed by their own folders), the desktop
# entry with the kestrova:// handler and the icon in the hicolor theme, and the
# local backend the application starts itself (in its private folder
# lib/kestrova; its data lives in each user's data folder, never here).
# scripts/package.sh makes the release package from a Release build.
if(TARGET kestrova)
  install(TARGETS kestrova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/kestrova.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/kestrova.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
if(TARGET kestrova-devstack)
  install(TARGETS kestrova-devstack RUNTIME DESTINATION lib/kestrova)
endif()

# Debian wants a copyright file and, for a package without a Debian revision,
# a compressed changelog (gzip -n: the same bytes every build).
configure_file(${PROJECT_SOURCE_DIR}/resources/package/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/package/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrova)
configure_file(${PROJECT_SOURCE_DIR}/resources/package/kestrova.1.in ${CMAKE_BINARY_DIR}/package/kestrova.1 @ONLY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/package/kestrova.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/kestrova.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/package/kestrova.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvan Lab")
set(CPACK_PACKAGE_CONTACT "Corvan Lab <support@corvanlab.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records calls and turns them into transcripts and notes")
# CPack indents the body under the summary line itself and turns empty lines
# into Debian's paragraph marks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrova sits in the system tray and records calls and meetings: the
microphone and the system audio, into one stereo file per call. Each
recording is uploaded to the configured service, which transcribes it;
the transcript, a summary and a session note are written next to the
recording.

Out of the box the service is a local one that runs on this computer,
started by Kestrova when it is needed: sign-in page, storage and offline
speech recognition. Its data stays in the user's data folder.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrova)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Run-time needs the shared-library scan cannot see: QML modules, the sound
# server's tools, the desktop's openers (xdg-open, xdg-email, xdg-mime) and the
# recogniser's model of the local backend.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript, libqt6svg6, pulseaudio-utils, xdg-utils, pocketsphinx-en-us")
# Sign-in keeps its tokens in a Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
include(CPack)
