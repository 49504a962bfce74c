# Installed layout (make install, make package): the program in bin/, the inference server
# with any libraries and CPU modules it loads in lib/tesmira/ (the engine looks there when
# nothing lies beside the executable), the desktop entry, icons and AppStream metadata in
# share/. The page is inside the executable.
include(GNUInstallDirs)

install(TARGETS tesmira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/llama-server DESTINATION lib/tesmira)
# The helper another machine runs to lend its memory to a split (absent beside a server given
# from outside the build).
install(PROGRAMS ${CMAKE_BINARY_DIR}/rpc-server DESTINATION lib/tesmira OPTIONAL)
# A shared llama.cpp build puts its libraries and CPU variants beside the server. They are
# private to it: each is installed once, under the name the loader looks for (its SONAME),
# with no development links. A stripped install (make install, the package) strips them as
# Debian's tools do.
install(CODE "
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tesmira\")
  file(GLOB llama_libs \"${CMAKE_BINARY_DIR}/*.so\" \"${CMAKE_BINARY_DIR}/*.so.*\")
  foreach(lib IN LISTS llama_libs)
    if(IS_SYMLINK \"\${lib}\")
      continue()
    endif()
    get_filename_component(name \"\${lib}\" NAME)
    execute_process(COMMAND \"${CMAKE_OBJDUMP}\" -p \"\${lib}\" OUTPUT_VARIABLE dynamic)
    if(dynamic MATCHES \"SONAME +([^\n ]+)\")
      set(name \"\${CMAKE_MATCH_1}\")
    endif()
    file(INSTALL \"\${lib}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/tesmira\" RENAME \"\${name}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        --strip-unneeded \"\${dest}/\${name}\")
    endif()
  endforeach()
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program llama-server rpc-server)
      if(EXISTS \"\${dest}/\${program}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\${dest}/\${program}\")
      endif()
    endforeach()
  endif()")

# The copyright file (the licences of everything shipped: Tesmira's own, the server's from
# llama.cpp's source, the page's npm packages'), the changelog and the manual page.
set(doc_out ${CMAKE_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/copyright.in ${doc_out}/copyright.head @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/tesmira.1 ${doc_out}/tesmira.1 @ONLY)
add_custom_command(OUTPUT ${doc_out}/copyright
  COMMAND ${CMAKE_COMMAND} -DHEAD=${doc_out}/copyright.head -DSERVER=${CMAKE_BINARY_DIR}/llama-server-licenses.txt
    -DPAGE=${PROJECT_SOURCE_DIR}/ui/dist/.licenses.txt -DOUT=${doc_out}/copyright
    -P ${PROJECT_SOURCE_DIR}/cmake/copyright.cmake
  DEPENDS ${doc_out}/copyright.head ${CMAKE_BINARY_DIR}/llama-server ${PROJECT_SOURCE_DIR}/ui/dist/.built
    ${PROJECT_SOURCE_DIR}/cmake/copyright.cmake
  COMMENT "Writing the package's copyright file")
find_program(GZIP gzip REQUIRED)
foreach(doc changelog tesmira.1)
  set(doc_in ${doc_out}/${doc})
  if(doc STREQUAL "changelog")
    set(doc_in ${PROJECT_SOURCE_DIR}/resources/linux/changelog)
  endif()
  add_custom_command(OUTPUT ${doc_out}/${doc}.gz
    COMMAND sh -c "${GZIP} -9nc \"$1\" >\"$2\"" sh ${doc_in} ${doc_out}/${doc}.gz
    DEPENDS ${doc_in} VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${doc_out}/copyright ${doc_out}/changelog.gz ${doc_out}/tesmira.1.gz)
add_dependencies(package_docs llama_server tesmira)
install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${doc_out}/tesmira.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "Tesmira ejecuta modelos de lenguaje GGUF por completo en el equipo con el\nservidor de llama.cpp: chats guardados localmente, catálogo con\nrecomendaciones según la memoria y descargas con pausa y reanudación.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries of the server live in lib/tesmira, not on the system's search path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# xdg-open shows the models folder; shlibdeps cannot see programs the app starts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# Stripped as Debian's tools strip; then the package's last touches (deb_finish.cmake).
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_finish.cmake)
include(CPack)
