# cmake -DBUNDLE=... -DCOMMIT=... -DKEY_DIR=... -DOPTIONS=a|b|c [-DPATCHES=p1|p2] -DOUT_DIR=...
#       -P build_llama_server.cmake
#
# Makes KEY_DIR (llama-server, rpc-server, and their libraries in a shared build) from the llama.cpp git
# bundle unless it is already there, then copies it into OUT_DIR. One build at a time per
# key: a second build tree or clone waits for the first and then copies its result.
cmake_minimum_required(VERSION 3.25)

foreach(v BUNDLE COMMIT KEY_DIR OPTIONS OUT_DIR)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "build_llama_server.cmake: ${v} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" OPTIONS "${OPTIONS}")
string(REPLACE "|" ";" PATCHES "${PATCHES}")

# A failed step stops with the end of its log.
function(check_step name rc log)
  if(NOT rc EQUAL 0)
    file(READ ${log} out)
    file(READ ${log}.err err)
    string(LENGTH "${out}" n)
    if(n GREATER 6000)
      math(EXPR from "${n} - 6000")
      string(SUBSTRING "${out}" ${from} -1 out)
    endif()
    message(FATAL_ERROR "llama.cpp ${name} failed (${rc}); the whole log is in ${log}\n${out}\n${err}")
  endif()
endfunction()

function(run_step name log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE ${log} ERROR_FILE ${log}.err)
  check_step(${name} "${rc}" ${log})
endfunction()

# The build's whole output goes to the log; the terminal gets a line per percent reached, so
# minutes of compiling show that they move.
function(run_build_step log)
  set(progress [=[match($0, /^\[ *[0-9]+%\]/) { p = substr($0, 2, RLENGTH - 2) + 0; if (p != last) { printf "-- llama.cpp: %d %% compiled\n", p; last = p; fflush() } }]=])
  execute_process(COMMAND ${ARGN} COMMAND tee ${log} COMMAND awk "${progress}"
    RESULTS_VARIABLE rcs ERROR_FILE ${log}.err)
  list(GET rcs 0 rc)
  check_step(build "${rc}" ${log})
endfunction()

# The licences of what the server carries: llama.cpp's own and those of the code it vendors,
# as one text for the package's copyright file.
function(write_licenses out)
  set(git_dir ${out}.git)
  file(REMOVE_RECURSE ${git_dir})
  run_step("licence read" ${out}.log git clone --quiet --bare ${BUNDLE} ${git_dir})
  execute_process(COMMAND git --git-dir=${git_dir} ls-tree -r --name-only HEAD
    OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" tree "${tree}")
  set(text "")
  foreach(path IN LISTS tree)
    if(path MATCHES "^(LICENSE|licenses/.+|vendor/.+/LICENSE[^/]*)$")
      execute_process(COMMAND git --git-dir=${git_dir} show HEAD:${path} OUTPUT_VARIABLE body)
      string(APPEND text "--- llama.cpp: ${path}\n\n${body}\n")
    endif()
  endforeach()
  # Single-header libraries state their licence inside the header.
  foreach(header vendor/stb/stb_image.h vendor/miniaudio/miniaudio.h vendor/sheredom/subprocess.h)
    if(NOT header IN_LIST tree)
      continue()
    endif()
    execute_process(COMMAND git --git-dir=${git_dir} show HEAD:${header} OUTPUT_VARIABLE body)
    string(FIND "${body}" "This software is available under 2 licenses" at)
    if(at EQUAL -1)
      string(FIND "${body}" "This is free and unencumbered software" at)
    endif()
    if(NOT at EQUAL -1)
      # To the end of the comment that holds it.
      string(SUBSTRING "${body}" ${at} -1 statement)
      string(FIND "${statement}" "*/" end)
      string(SUBSTRING "${statement}" 0 ${end} statement)
      string(APPEND text "--- llama.cpp: ${header} (its own statement)\n\n${statement}\n\n")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${git_dir} ${out}.log ${out}.log.err)
  file(WRITE ${out} "${text}")
endfunction()

get_filename_component(cache_dir ${KEY_DIR} DIRECTORY)
file(MAKE_DIRECTORY ${cache_dir})
file(LOCK ${KEY_DIR}.lock GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "Cannot lock ${KEY_DIR}.lock: ${locked}")
endif()

if(NOT EXISTS ${KEY_DIR}/llama-server)
  set(jobs "$ENV{TESMIRA_JOBS}")
  if(NOT jobs MATCHES "^[1-9][0-9]*$")
    execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT jobs MATCHES "^[1-9][0-9]*$")
      cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
  endif()
  # The outer build's make flags would fight the inner -j; compiler flags from the
  # environment are not part of the key, so they are not used.
  foreach(var MAKEFLAGS MFLAGS MAKELEVEL CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    unset(ENV{${var}})
  endforeach()

  set(work ${KEY_DIR}.work)
  file(REMOVE_RECURSE ${work} ${KEY_DIR}.tmp)
  file(MAKE_DIRECTORY ${work})
  message(STATUS "Compiling llama.cpp ${COMMIT} with ${jobs} jobs (only the first time; log in ${work})")
  string(TIMESTAMP started "%s")
  run_step("checkout" ${work}/clone.log git clone --quiet ${BUNDLE} ${work}/src)
  execute_process(COMMAND git -C ${work}/src rev-parse HEAD OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT head STREQUAL COMMIT)
    message(FATAL_ERROR "The llama.cpp bundle gives commit ${head}, expected ${COMMIT}: configure again")
  endif()
  foreach(patch IN LISTS PATCHES)
    get_filename_component(patch_name ${patch} NAME_WE)
    run_step("patch ${patch_name}" ${work}/${patch_name}.log git -C ${work}/src apply ${patch})
  endforeach()
  run_step("configure" ${work}/configure.log ${CMAKE_COMMAND} -S ${work}/src -B ${work}/build ${OPTIONS})
  message(STATUS "Compiling llama.cpp's server: several minutes the first time")
  run_build_step(${work}/build.log ${CMAKE_COMMAND} --build ${work}/build --target llama-server ggml-rpc-server -j ${jobs})
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")

  file(MAKE_DIRECTORY ${KEY_DIR}.tmp)
  # In a build with loadable backends the modules (libggml-cpu.so, libggml-vulkan.so) sit
  # beside the program with the libraries.
  file(GLOB libs ${work}/build/bin/*.so ${work}/build/bin/*.so.*)
  file(COPY ${work}/build/bin/llama-server ${libs} DESTINATION ${KEY_DIR}.tmp)
  # The helper for other machines, under the name people know it by.
  file(COPY ${work}/build/bin/ggml-rpc-server DESTINATION ${KEY_DIR}.tmp)
  file(RENAME ${KEY_DIR}.tmp/ggml-rpc-server ${KEY_DIR}.tmp/rpc-server)
  file(COPY ${work}/src/LICENSE DESTINATION ${KEY_DIR}.tmp)
  string(REPLACE ";" " " options_text "${OPTIONS}")
  file(WRITE ${KEY_DIR}.tmp/build-info.txt
    "llama.cpp commit ${COMMIT}\noptions ${options_text}\njobs ${jobs}\nseconds ${seconds}\n")
  file(RENAME ${KEY_DIR}.tmp ${KEY_DIR})
  file(REMOVE_RECURSE ${work})
  message(STATUS "llama-server compiled in ${seconds} s, kept in ${KEY_DIR}")
endif()

# Also for entries kept from before the licences were collected.
if(NOT EXISTS ${KEY_DIR}/licenses.txt)
  write_licenses(${KEY_DIR}/licenses.txt)
endif()

file(GLOB results ${KEY_DIR}/llama-server ${KEY_DIR}/rpc-server ${KEY_DIR}/*.so ${KEY_DIR}/*.so.*)
file(COPY ${results} DESTINATION ${OUT_DIR})
file(COPY_FILE ${KEY_DIR}/licenses.txt ${OUT_DIR}/llama-server-licenses.txt)
# The copy keeps the cached file's time; the build's output must be newer than its inputs.
file(TOUCH ${OUT_DIR}/llama-server ${OUT_DIR}/rpc-server)
