# cmake -DBUNDLE=... -DCOMMIT=... -DKEY_DIR=... -DOPTIONS=a|b|c -DOUT_DIR=... -P build_llama_server.cmake
#
# Makes KEY_DIR (llama-server, and its libraries in a shared build) from the llama.cpp git
# bundle unless it is already there, then copies it into OUT_DIR. One build at a time per
# key: a second build tree or clone waits for the first and then copies its result.
cmake_minimum_required(VERSION 3.25)

foreach(v BUNDLE COMMIT KEY_DIR OPTIONS OUT_DIR)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "build_llama_server.cmake: ${v} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" OPTIONS "${OPTIONS}")

function(run_step name log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE ${log} ERROR_FILE ${log}.err)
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
  run_step("configure" ${work}/configure.log ${CMAKE_COMMAND} -S ${work}/src -B ${work}/build ${OPTIONS})
  run_step("build" ${work}/build.log ${CMAKE_COMMAND} --build ${work}/build --target llama-server -j ${jobs})
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")

  file(MAKE_DIRECTORY ${KEY_DIR}.tmp)
  file(GLOB libs ${work}/build/bin/*.so ${work}/build/bin/*.so.*)
  file(COPY ${work}/build/bin/llama-server ${libs} DESTINATION ${KEY_DIR}.tmp)
  file(COPY ${work}/src/LICENSE DESTINATION ${KEY_DIR}.tmp)
  string(REPLACE ";" " " options_text "${OPTIONS}")
  file(WRITE ${KEY_DIR}.tmp/build-info.txt
    "llama.cpp commit ${COMMIT}\noptions ${options_text}\njobs ${jobs}\nseconds ${seconds}\n")
  file(RENAME ${KEY_DIR}.tmp ${KEY_DIR})
  file(REMOVE_RECURSE ${work})
  message(STATUS "llama-server compiled in ${seconds} s, kept in ${KEY_DIR}")
endif()

file(GLOB results ${KEY_DIR}/llama-server ${KEY_DIR}/*.so ${KEY_DIR}/*.so.*)
file(COPY ${results} DESTINATION ${OUT_DIR})
# The copy keeps the cached file's time; the build's output must be newer than its inputs.
file(TOUCH ${OUT_DIR}/llama-server)
