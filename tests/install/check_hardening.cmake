# SPDX-License-Identifier: MIT
# The installed library and tools carry the hardening this build asked for:
# full RELRO and immediate binding, PIE executables, the stack protector and
# fortified libc calls; the library's own objects are marked for control-flow
# protection (Debian 12's C runtime start files carry no such mark, so the
# linked files cannot). Stack-clash protection leaves no trace in a binary
# without large frames, so it is checked by neither.
# Inputs: BUILD_DIR WORK_DIR READELF HARDENED (the list of what the build
#         adds) OBJECTS (the library's object files).
cmake_minimum_required(VERSION 3.18)

function(readelf out)
  execute_process(COMMAND "${READELF}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${WORK_DIR}")
set(ENV{DESTDIR} "${stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()

# Every installed ELF file: the real library and the tools.
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${stage}/*")
set(binaries "")
foreach(file IN LISTS installed)
  if(NOT IS_SYMLINK "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND binaries "${file}")
    endif()
  endif()
endforeach()
if(NOT binaries MATCHES "libzansdk\\.so\\.0\\.")
  message(FATAL_ERROR "no installed libzansdk.so.0.x among: ${binaries}")
endif()

# Functions that _FORTIFY_SOURCE replaces by a checked __NAME_chk variant.
set(fortifiable memcpy memmove memset mempcpy stpcpy strcpy strncpy strcat strncat sprintf
  snprintf vsprintf vsnprintf printf fprintf vprintf vfprintf read pread fgets fread
  realpath getcwd wcscpy longjmp)

set(failures "")
foreach(binary IN LISTS binaries)
  file(RELATIVE_PATH name "${stage}" "${binary}")
  readelf(header -hW "${binary}")
  readelf(segments -lW "${binary}")
  readelf(dynamic -dW "${binary}")
  readelf(symbols -sW --dyn-syms "${binary}")
  set(imported "")
  string(REGEX MATCHALL " UND ([A-Za-z0-9_]+)" undefined "${symbols}")
  foreach(entry IN LISTS undefined)
    string(REGEX REPLACE " UND " "" entry "${entry}")
    list(APPEND imported "${entry}")
  endforeach()

  if("relro" IN_LIST HARDENED AND NOT segments MATCHES "GNU_RELRO")
    list(APPEND failures "${name}: no RELRO segment")
  endif()
  if("bind-now" IN_LIST HARDENED AND NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW|Flags:[^\n]* NOW")
    list(APPEND failures "${name}: no immediate binding (BIND_NOW)")
  endif()
  if(header MATCHES "Type: +EXEC")
    list(APPEND failures "${name}: not position-independent")
  endif()
  if(NOT name MATCHES "\\.so" AND NOT dynamic MATCHES "Flags:[^\n]* PIE")
    list(APPEND failures "${name}: executable without the PIE flag")
  endif()
  if("stack-protector" IN_LIST HARDENED AND NOT "__stack_chk_fail" IN_LIST imported)
    list(APPEND failures "${name}: no stack protector (__stack_chk_fail not used)")
  endif()
  if("fortify" IN_LIST HARDENED)
    set(plain "")
    foreach(function IN LISTS fortifiable)
      if(function IN_LIST imported)
        list(APPEND plain ${function})
      endif()
    endforeach()
    string(REPLACE ";" " " plain "${plain}")
    if(plain AND NOT imported MATCHES "__[a-z_]+_chk")
      list(APPEND failures "${name}: only unchecked libc calls (${plain}), none fortified")
    endif()
  endif()
  message(STATUS "checked ${name}")
endforeach()

if("cf-protection" IN_LIST HARDENED)
  foreach(object IN LISTS OBJECTS)
    readelf(notes -nW "${object}")
    if(NOT notes MATCHES "x86 feature: IBT, SHSTK")
      get_filename_component(short "${object}" NAME)
      list(APPEND failures "${short}: not marked for IBT and SHSTK")
    endif()
  endforeach()
endif()

if(failures)
  string(REPLACE ";" "\n  " shown "${failures}")
  message(FATAL_ERROR "hardening missing:\n  ${shown}")
endif()
list(LENGTH binaries count)
message(STATUS "${count} installed binaries hardened with: ${HARDENED}")
