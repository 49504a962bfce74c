# CPack's post-build step for the .deb (CPACK_POST_BUILD_SCRIPTS): CPack adds maintainer
# scripts that run ldconfig whenever libraries lie under /usr/lib, though the server's are
# private (in /usr/lib/tesmira, found through its $ORIGIN rpath); and it counts
# Installed-Size by its own rule. The package is rebuilt without those scripts and with
# Installed-Size counted as dpkg-gencontrol does: each file in KiB rounded up, one KiB for
# every other entry; and the Vulkan loader only recommended.
cmake_minimum_required(VERSION 3.25)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(root ${deb}.root)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND dpkg-deb -R ${deb} ${root} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(REMOVE ${root}/DEBIAN/postinst ${root}/DEBIAN/postrm)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${root}/${entry} OR IS_DIRECTORY ${root}/${entry})
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE ${root}/${entry} bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ ${root}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  # The Vulkan backend is a module llama-server loads when it can; without the Vulkan loader
  # it runs on the processor. dpkg-shlibdeps sees the module's library all the same, so
  # the loader moves from Depends to Recommends.
  if(control MATCHES "\nDepends: [^\n]*(libvulkan1( \\([^)]*\\))?)")
    set(vulkan "${CMAKE_MATCH_1}")
    string(REPLACE ", ${vulkan}" "" control "${control}")
    string(REPLACE "Depends: ${vulkan}, " "Depends: " control "${control}")
    string(REGEX REPLACE "(\nDepends: [^\n]*\n)" "\\1Recommends: ${vulkan}\n" control "${control}")
  endif()
  file(WRITE ${root}/DEBIAN/control "${control}")

  execute_process(COMMAND dpkg-deb --root-owner-group --build ${root} ${deb}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${root} failed")
  endif()
  file(REMOVE_RECURSE ${root})
  message(STATUS "Package ${deb}: no ldconfig scripts, Installed-Size ${kib} KiB")
endforeach()
