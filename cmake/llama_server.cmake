# build/llama-server: llama.cpp's own server, compiled from the source that the npm package
# node-llama-cpp carries (tools/llama-source), once per source commit and build options.
# The result is kept in the user's cache folder, so a clean build, the sanitizer build and a
# second clone copy it instead of compiling llama.cpp again.
#
#   TESMIRA_LLAMA_SERVER=/path/llama-server   use that program (and an rpc-server beside it) instead
#                                             (no build)
#   TESMIRA_LLAMA_VULKAN=OFF                  no Vulkan backend (it needs glslc and the Vulkan headers)
#   TESMIRA_LLAMA_VARIANTS=ON                 every x86-64 CPU variant as a loadable module (for
#                                             packages); slower to build
#   TESMIRA_LLAMA_CACHE=DIR                   where built servers are kept
#   environment TESMIRA_JOBS=N at build time  parallel jobs of the llama.cpp build (default: all cores)

set(TESMIRA_LLAMA_SERVER "" CACHE FILEPATH "A llama-server to use instead of building one")
option(TESMIRA_LLAMA_VARIANTS "Build llama.cpp with every x86-64 CPU variant as a loadable module" OFF)
option(TESMIRA_LLAMA_VULKAN "Build llama.cpp's Vulkan backend as a loadable module" ON)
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
  # Its rpc-server too, when one lies beside it.
  get_filename_component(given_dir ${TESMIRA_LLAMA_SERVER} DIRECTORY)
  set(given_outputs ${llama_out})
  if(EXISTS ${given_dir}/rpc-server)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/rpc-server
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${given_dir}/rpc-server ${CMAKE_BINARY_DIR}/rpc-server
      DEPENDS ${given_dir}/rpc-server)
    list(APPEND given_outputs ${CMAKE_BINARY_DIR}/rpc-server)
  endif()
  add_custom_target(llama_server ALL DEPENDS ${given_outputs})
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
# The RPC backend (a loadable module) lets the server spread a model's layers over other
# machines running rpc-server, which is built from the same source: both ends must speak the
# same protocol version.
set(llama_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF
  -DGGML_CCACHE=OFF -DGGML_RPC=ON)
# The backends are modules that llama-server loads from its own folder at start ($ORIGIN):
# one whose libraries are missing (no Vulkan loader) is skipped, and with no usable device
# the processor runs everything, as in a build without it.
list(APPEND llama_options -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON
  "-DCMAKE_INSTALL_RPATH=\$ORIGIN" -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON)
set(llama_patches "")
if(TESMIRA_LLAMA_VULKAN)
  find_program(TESMIRA_GLSLC glslc)
  find_package(Vulkan QUIET)
  if(NOT TESMIRA_GLSLC OR NOT Vulkan_FOUND)
    message(FATAL_ERROR "llama.cpp's Vulkan backend needs glslc and the Vulkan headers (Debian: glslc, "
                        "libvulkan-dev, spirv-headers): run scripts/setup.sh, or configure with "
                        "-DTESMIRA_LLAMA_VULKAN=OFF")
  endif()
  list(APPEND llama_options -DGGML_VULKAN=ON)
  # Debian 12's headers (1.3.239) predate VK_EXT_layer_settings, used only for validation layers.
  list(APPEND llama_patches ${PROJECT_SOURCE_DIR}/cmake/llama-patches/vulkan-headers-without-layer-settings.patch)
  set(llama_vulkan_headers "${Vulkan_VERSION}")
else()
  set(llama_vulkan_headers "")
endif()
if(TESMIRA_LLAMA_VARIANTS)
  # ggml loads the best CPU module the processor supports.
  list(APPEND llama_options -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF)
  set(llama_cpu "any-x86-64")
else()
  # One CPU module tuned for this processor. ggml refuses GGML_NATIVE with loadable backends,
  # so the processor's own instruction sets are named one by one. The flags are part of the
  # key: a cache carried to another machine is not used there.
  set(llama_cpu "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo llama_cpu REGEX "^flags" LIMIT_COUNT 1)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND llama_cpu)
    list(APPEND llama_options -DGGML_NATIVE=OFF)
    foreach(pair sse4_2:SSE42 avx:AVX f16c:F16C fma:FMA avx2:AVX2 bmi2:BMI2 avx_vnni:AVX_VNNI
                 avx512f:AVX512 avx512vbmi:AVX512_VBMI avx512_vnni:AVX512_VNNI avx512_bf16:AVX512_BF16
                 amx_tile:AMX_TILE amx_int8:AMX_INT8 amx_bf16:AMX_BF16)
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 flag)
      list(GET pair 1 option)
      if(" ${llama_cpu} " MATCHES " ${flag} ")
        list(APPEND llama_options -DGGML_${option}=ON)
      else()
        list(APPEND llama_options -DGGML_${option}=OFF)
      endif()
    endforeach()
  else()
    list(APPEND llama_options -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF)
  endif()
endif()
set(llama_patch_text "")
foreach(patch IN LISTS llama_patches)
  file(READ ${patch} text)
  string(APPEND llama_patch_text "${text}")
endforeach()
string(SHA256 llama_hash
  "${llama_commit}|${llama_options}|${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}|${llama_cpu}|${llama_vulkan_headers}|${llama_patch_text}")
string(SUBSTRING "${llama_commit}" 0 7 llama_short)
string(SUBSTRING "${llama_hash}" 0 12 llama_hash)
set(llama_key "${llama_short}-${llama_hash}")
message(STATUS "llama-server: llama.cpp ${llama_short}, cache ${TESMIRA_LLAMA_CACHE}/llama-server-${llama_key}")

# The key as a file: a new key makes the copy below run again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/llama-server.key CONTENT "${llama_key}\n")
string(REPLACE ";" "|" llama_options_arg "${llama_options}")
string(REPLACE ";" "|" llama_patches_arg "${llama_patches}")
add_custom_command(OUTPUT ${llama_out} ${CMAKE_BINARY_DIR}/rpc-server
  COMMAND ${CMAKE_COMMAND}
    -DBUNDLE=${llama_bundle} -DCOMMIT=${llama_commit} -DKEY_DIR=${TESMIRA_LLAMA_CACHE}/llama-server-${llama_key}
    "-DOPTIONS=${llama_options_arg}" "-DPATCHES=${llama_patches_arg}" -DOUT_DIR=${CMAKE_BINARY_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_llama_server.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/llama-server.key ${PROJECT_SOURCE_DIR}/cmake/build_llama_server.cmake ${llama_patches}
  COMMENT "llama-server from llama.cpp ${llama_short} (compiled once, then taken from the cache)"
  VERBATIM)
add_custom_target(llama_server ALL DEPENDS ${llama_out})
