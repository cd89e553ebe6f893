# The Debian package, made by CPack from this tree's install rules (scripts/package drives it).
# Configure with -DCMAKE_INSTALL_PREFIX=/usr: the installed paths are built into the binaries.
include(GNUInstallDirs)
set(LUMENO_SYSTEMD_UNITS "${LUMENO_APP_IDENTIFIER}.audio-recovery.socket ${LUMENO_APP_IDENTIFIER}.audio-recovery.service")
set(LUMENO_AUDIO_RECOVERY_STATE_FOLDER "${LUMENO_STATE_DIRECTORY}/${LUMENO_APP_IDENTIFIER}.audio-recovery")
set(debian ${CMAKE_CURRENT_BINARY_DIR}/debian)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Debian/${script}.in ${debian}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# What Debian asks of every package: the copyright file and a compressed changelog (a native
# package's is changelog.gz).
set(doc "${CMAKE_INSTALL_DATADIR}/doc/lumeno")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/Debian/copyright DESTINATION ${doc})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Debian/changelog.in ${debian}/changelog @ONLY)
# Made here, not by a target: a plain `cmake --install` of the two programs needs nothing more built.
execute_process(COMMAND gzip -9 -n -c ${debian}/changelog OUTPUT_FILE ${debian}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${debian}/changelog.gz DESTINATION ${doc})
execute_process(COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/Debian/lumeno.1 OUTPUT_FILE ${debian}/lumeno.1.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${debian}/lumeno.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME ${LUMENO_LAUNCHER_NAME}.1.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeno)
set(CPACK_PACKAGE_VERSION "${LUMENO_CLIENT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Lumeno developers <linux@lumeno.app>")
set(CPACK_PACKAGE_VENDOR "Lumeno")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live microphone feed for the Lumeno transcription service")
# CPack puts the summary first and indents these lines; the empty one separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lumeno connects this computer to a Lumeno account, captures the default
microphone, drops silence with a speech gate and streams the rest to the
hosted transcription service. It runs from the panel of the desktop or
headless from a terminal.

An optional system helper restarts a stuck audio service when the user asks
for it; its systemd socket is installed but not enabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumeno.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The helper's restart command; pkexec asks for an administrator when audio recovery is switched on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${debian}/postinst;${debian}/prerm;${debian}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays out of the package.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
