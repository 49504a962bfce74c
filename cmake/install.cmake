# Installed layout (make install, make package): the program in bin/, the inference server
# with any libraries and CPU modules it loads in lib/tesmira/ (the engine looks there when
# nothing lies beside the executable), the desktop entry, icons and AppStream metadata in
# share/. The page is inside the executable.
include(GNUInstallDirs)

install(TARGETS tesmira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/llama-server DESTINATION lib/tesmira)
# A shared llama.cpp build puts its libraries and CPU variants beside the server.
install(CODE "
  file(GLOB llama_libs \"${CMAKE_BINARY_DIR}/*.so\" \"${CMAKE_BINARY_DIR}/*.so.*\")
  if(llama_libs)
    file(INSTALL \${llama_libs} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/tesmira\" FOLLOW_SYMLINK_CHAIN)
  endif()")

set(linux_dir ${PROJECT_SOURCE_DIR}/resources/linux)
configure_file(${linux_dir}/com.tesmira.app.metainfo.xml ${CMAKE_BINARY_DIR}/com.tesmira.app.metainfo.xml @ONLY)
install(FILES ${linux_dir}/com.tesmira.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/com.tesmira.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${linux_dir}/com.tesmira.app.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The bitmap icons are rendered from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_files)
  foreach(size 48 64 128 256 512)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/com.tesmira.app.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${linux_dir}/com.tesmira.app.svg -o ${png}
      DEPENDS ${linux_dir}/com.tesmira.app.svg VERBATIM)
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    list(APPEND icon_files ${png})
  endforeach()
  add_custom_target(icons ALL DEPENDS ${icon_files})
else()
  message(WARNING "rsvg-convert not found (librsvg2-bin): the installed icons will lack their bitmap sizes")
endif()

# make package: a .deb installing under /usr, its library dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmira)
set(CPACK_PACKAGE_VENDOR Tesmira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tesmira <equipo@tesmira.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chat con modelos de lenguaje que se ejecutan en tu equipo")
set(CPACK_PACKAGE_DESCRIPTION
  "Tesmira ejecuta modelos de lenguaje GGUF por completo en el equipo con el servidor de llama.cpp: chats guardados localmente, catálogo con recomendaciones según la memoria y descargas con pausa y reanudación.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries of the server live in lib/tesmira, not on the system's search path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# xdg-open shows the models folder; shlibdeps cannot see programs the app starts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
include(CPack)
