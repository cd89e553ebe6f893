
# The application: "Lumeno.app/Contents/MacOS/LumenoMac" in the installed layout (updates replace the
# whole folder), a launcher on the PATH, a desktop entry and an icon.
include(GNUInstallDirs)
file(GLOB app_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/App/*.cpp)
# Compiled once; the update test links its two versions from these same objects.
add_library(LumenoMacApp OBJECT ${app_sources})
target_link_libraries(LumenoMacApp PUBLIC LumenoMacKit LumenoDesktop PRIVATE lumeno_warnings)
add_executable(LumenoMac)
target_link_libraries(LumenoMac PRIVATE LumenoMacApp)

set(LUMENO_APPLICATION_FOLDER "${CMAKE_INSTALL_LIBDIR}/lumeno/Lumeno.app"
  CACHE STRING "Installed application folder, relative to the prefix")
set(LUMENO_LAUNCHER_NAME "lumeno" CACHE STRING "Name of the launcher on the PATH")
install(TARGETS LumenoMac RUNTIME DESTINATION "${LUMENO_APPLICATION_FOLDER}/Contents/MacOS")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/Packaging/lumeno.desktop.in "${CMAKE_CURRENT_BINARY_DIR}/${LUMENO_APP_IDENTIFIER}.desktop" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${LUMENO_APP_IDENTIFIER}.desktop"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/Packaging/lumeno.svg DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
  RENAME "${LUMENO_APP_IDENTIFIER}.svg")
# A relative link, so the installed tree can be moved or staged with DESTDIR.
file(RELATIVE_PATH launcher_target "/${CMAKE_INSTALL_BINDIR}" "/${LUMENO_APPLICATION_FOLDER}/Contents/MacOS/LumenoMac")
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(CREATE_LINK \"${launcher_target}\" \"\${bin}/${LUMENO_LAUNCHER_NAME}\" SYMBOLIC)
  message(STATUS \"Installing: \${bin}/${LUMENO_LAUNCHER_NAME} -> ${launcher_target}\")
")
