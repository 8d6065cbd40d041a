# SPDX-License-Identifier: MIT
# Installs the build tree into a staging directory, checks the installed
# layout, then builds and runs a host program against the installed package:
#   MODE=pkgconfig  as strict C99 and as C++17, flags from `pkg-config zansdk`
#   MODE=cmake      through find_package(ZanSDK) and the ZanSDK::zansdk target
# Inputs: MODE BUILD_DIR WORK_DIR INSTALL_PREFIX LIBDIR INCLUDEDIR CC CXX
#         SOURCE CMAKE_CONSUMER_DIR SANITIZE_FLAGS EXPECTED_OUTPUT

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_program program)
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${program}")
  if(NOT run_output MATCHES "^${EXPECTED_OUTPUT}")
    message(FATAL_ERROR "${program} printed '${run_output}', expected '${EXPECTED_OUTPUT} ...'")
  endif()
  message(STATUS "${program}: ${run_output}")
endfunction()

# DESTDIR staging keeps every install rule, also one with an absolute
# destination, inside the staging directory.
set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{DESTDIR} "${stage}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}")
unset(ENV{DESTDIR})

set(root "${stage}${INSTALL_PREFIX}")
foreach(kind libdir includedir)
  string(TOUPPER "${kind}" upper)
  if(IS_ABSOLUTE "${${upper}}")
    set(${kind} "${stage}${${upper}}")
  else()
    set(${kind} "${root}/${${upper}}")
  endif()
endforeach()

# Layout: the library with its two links, headers in their own folder,
# the pkg-config file and the CMake package.
file(GLOB real_library "${libdir}/libzansdk.so.0.*")
list(LENGTH real_library found)
if(NOT found EQUAL 1 OR IS_SYMLINK "${real_library}")
  message(FATAL_ERROR "expected one real libzansdk.so.0.x in ${libdir}, found '${real_library}'")
endif()
get_filename_component(real_name "${real_library}" NAME)
foreach(link_and_target "libzansdk.so.0=${real_name}" "libzansdk.so=libzansdk.so.0")
  string(REPLACE "=" ";" pair "${link_and_target}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "${libdir}/${link} is not a symlink")
  endif()
  file(READ_SYMLINK "${libdir}/${link}" points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} points to '${points_to}', expected '${target}'")
  endif()
endforeach()
foreach(file
    "${includedir}/zansdk/ZanSDK.h" "${includedir}/zansdk/sysdep.h" "${includedir}/zansdk/zansdk_config.h"
    "${libdir}/pkgconfig/zansdk.pc"
    "${libdir}/cmake/ZanSDK/ZanSDKConfig.cmake" "${libdir}/cmake/ZanSDK/ZanSDKConfigVersion.cmake"
    "${libdir}/cmake/ZanSDK/ZanSDKTargets.cmake")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

if(MODE STREQUAL "pkgconfig")
  # The .pc file finds its prefix from its own location, so it works in the stage.
  set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
  run(pkg-config --cflags zansdk)
  string(STRIP "${run_output}" cflags_text)
  run(pkg-config --libs zansdk)
  string(STRIP "${run_output}" libs_text)
  string(REGEX MATCH "-I([^ ]*/zansdk)( |$)" include_flag "${cflags_text}")
  get_filename_component(pc_include "${CMAKE_MATCH_1}" REALPATH)
  string(REGEX MATCH "-L([^ ]*)( |$)" lib_flag "${libs_text}")
  get_filename_component(pc_lib "${CMAKE_MATCH_1}" REALPATH)
  get_filename_component(real_include "${includedir}/zansdk" REALPATH)
  get_filename_component(real_lib "${libdir}" REALPATH)
  if(NOT pc_include STREQUAL real_include OR NOT pc_lib STREQUAL real_lib)
    message(FATAL_ERROR "pkg-config does not point into the stage: '${cflags_text}' '${libs_text}'")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags_text}")
  separate_arguments(libs UNIX_COMMAND "${libs_text}")
  set(strict -Wall -Wextra -Werror -pedantic-errors)

  # Each public header compiles on its own; the C++ layer, where installed, too.
  foreach(header sysdep.h ZanSDK.h)
    run("${CC}" -std=c99 ${strict} ${cflags} -fsyntax-only -x c "${includedir}/zansdk/${header}")
    run("${CXX}" -std=c++17 ${strict} ${cflags} -fsyntax-only -x c++ "${includedir}/zansdk/${header}")
  endforeach()
  if(EXISTS "${includedir}/zansdk/zansdk.hpp")
    run("${CXX}" -std=c++17 ${strict} ${cflags} -fsyntax-only -x c++ "${includedir}/zansdk/zansdk.hpp")
  endif()

  run("${CC}" -std=c99 ${strict} ${sanitize} ${cflags} "${SOURCE}" -o "${WORK_DIR}/consumer_c" ${libs})
  expect_program("${WORK_DIR}/consumer_c")
  run("${CXX}" -std=c++17 ${strict} ${sanitize} ${cflags} -x c++ "${SOURCE}" -x none
      -o "${WORK_DIR}/consumer_cxx" ${libs})
  expect_program("${WORK_DIR}/consumer_cxx")
elseif(MODE STREQUAL "cmake")
  run(${CMAKE_COMMAND} -S "${CMAKE_CONSUMER_DIR}" -B "${WORK_DIR}/build"
      "-DCMAKE_PREFIX_PATH=${root}" "-DCONSUMER_SOURCE=${SOURCE}"
      "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
  expect_program("${WORK_DIR}/build/consumer_c")
else()
  message(FATAL_ERROR "MODE must be pkgconfig or cmake")
endif()
