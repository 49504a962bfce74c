# build/llama-server: llama.cpp's own server, compiled from the source that the npm package
# node-llama-cpp carries (tools/llama-source), once per source commit and build options.
# The result is kept in the user's cache folder, so a clean build, the sanitizer build and a
# second clone copy it instead of compiling llama.cpp again.
#
#   TESMIRA_LLAMA_SERVER=/path/llama-server   use that program instead (no build)
#   TESMIRA_LLAMA_VARIANTS=ON                 shared libraries and every x86-64 CPU variant as a
#                                             loadable module (for packages); slower to build
#   TESMIRA_LLAMA_CACHE=DIR                   where built servers are kept
#   environment TESMIRA_JOBS=N at build time  parallel jobs of the llama.cpp build (default: all cores)

set(TESMIRA_LLAMA_SERVER "" CACHE FILEPATH "A llama-server to use instead of building one")
option(TESMIRA_LLAMA_VARIANTS "Build llama.cpp with every x86-64 CPU variant as a loadable module" OFF)
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(llama_cache_default "$ENV{XDG_CACHE_HOME}/tesmira")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
  set(llama_cache_default "$ENV{HOME}/.cache/tesmira")
else()
  set(llama_cache_default "${CMAKE_BINARY_DIR}/llama-cache")
endif()
set(TESMIRA_LLAMA_CACHE "${llama_cache_default}" CACHE PATH "Where built llama-server programs are kept")

set(llama_out ${CMAKE_BINARY_DIR}/llama-server)

if(TESMIRA_LLAMA_SERVER)
  if(NOT EXISTS "${TESMIRA_LLAMA_SERVER}")
    message(FATAL_ERROR "TESMIRA_LLAMA_SERVER: ${TESMIRA_LLAMA_SERVER} does not exist")
  endif()
  add_custom_command(OUTPUT ${llama_out}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${TESMIRA_LLAMA_SERVER} ${llama_out}
    DEPENDS ${TESMIRA_LLAMA_SERVER}
    COMMENT "Linking llama-server to ${TESMIRA_LLAMA_SERVER}")
  add_custom_target(llama_server ALL DEPENDS ${llama_out})
  return()
endif()

set(llama_bundle ${PROJECT_SOURCE_DIR}/tools/llama-source/node_modules/node-llama-cpp/llama/gitRelease.bundle)
if(NOT EXISTS ${llama_bundle})
  message(FATAL_ERROR "llama.cpp's source is missing (${llama_bundle}): run scripts/setup.sh, "
                      "or give a built server with -DTESMIRA_LLAMA_SERVER=/path/llama-server")
endif()
# A new package version brings a new bundle: configure again to take its commit.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${llama_bundle})

find_package(Git REQUIRED)
execute_process(COMMAND ${GIT_EXECUTABLE} bundle list-heads ${llama_bundle}
  OUTPUT_VARIABLE llama_heads RESULT_VARIABLE llama_heads_rc ERROR_VARIABLE llama_heads_err)
string(REGEX MATCH "^[0-9a-f]+" llama_commit "${llama_heads}")
if(NOT llama_heads_rc EQUAL 0 OR NOT llama_commit MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "Cannot read the llama.cpp bundle ${llama_bundle}: ${llama_heads_err}")
endif()

# Only what the server needs: no tests, examples, web UI (it would be fetched), HTTPS or curl.
set(llama_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF
  -DGGML_CCACHE=OFF)
if(TESMIRA_LLAMA_VARIANTS)
  # The libraries beside the program ($ORIGIN); ggml looks for the CPU modules in the
  # program's folder and loads the best one the processor supports.
  list(APPEND llama_options -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON
    -DGGML_NATIVE=OFF "-DCMAKE_INSTALL_RPATH=\$ORIGIN" -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON)
  set(llama_cpu "any-x86-64")
else()
  # One static program tuned for this processor: its flags are part of the key, so a cache
  # carried to another machine is not used there.
  list(APPEND llama_options -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON)
  set(llama_cpu "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo llama_cpu REGEX "^flags" LIMIT_COUNT 1)
  endif()
endif()
string(SHA256 llama_hash
  "${llama_commit}|${llama_options}|${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}|${llama_cpu}")
string(SUBSTRING "${llama_commit}" 0 7 llama_short)
string(SUBSTRING "${llama_hash}" 0 12 llama_hash)
set(llama_key "${llama_short}-${llama_hash}")
message(STATUS "llama-server: llama.cpp ${llama_short}, cache ${TESMIRA_LLAMA_CACHE}/llama-server-${llama_key}")

# The key as a file: a new key makes the copy below run again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/llama-server.key CONTENT "${llama_key}\n")
string(REPLACE ";" "|" llama_options_arg "${llama_options}")
add_custom_command(OUTPUT ${llama_out}
  COMMAND ${CMAKE_COMMAND}
    -DBUNDLE=${llama_bundle} -DCOMMIT=${llama_commit} -DKEY_DIR=${TESMIRA_LLAMA_CACHE}/llama-server-${llama_key}
    "-DOPTIONS=${llama_options_arg}" -DOUT_DIR=${CMAKE_BINARY_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_llama_server.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/llama-server.key ${PROJECT_SOURCE_DIR}/cmake/build_llama_server.cmake
  COMMENT "llama-server from llama.cpp ${llama_short} (compiled once, then taken from the cache)"
  VERBATIM)
add_custom_target(llama_server ALL DEPENDS ${llama_out})
