# SPDX-License-Identifier: MIT
# The dynamic symbol table of the built library holds exactly the public
# functions, the library binds its own calls of them to itself, and it
# answers to SONAME libzansdk.so.0.
# Inputs: LIBRARY, NM, READELF, HEADER_DIR.

set(public_functions
  WriteFile ReadFile
  zanOpen zanClose
  zanReset zanGetCameraModel zanSetCameraModel zanGetFirmwareVersion zanGetBuildNumber
  zanDebugInit zanDebugClose
  zanClearPixels zanLatchPixels zanExposePixels zanExposePixelsGated zanReadPixels
  zanSetTimer zanGetTimer
  zanSetCameraParams zanGetCameraParams
  zanSetCooler zanSetShutter zanSetTOVRAN
  zanSetSerialPort zanGetSerialPort zanWriteSerialPort zanReadSerialPort
  zanWriteEEPROM zanReadEEPROM
  zanSetTimeout zanGetLastError zanGetErrorText)
list(SORT public_functions)

# The fixed list must match what the headers declare, or it checks the wrong thing.
set(declared "")
foreach(header ZanSDK.h sysdep.h)
  file(READ "${HEADER_DIR}/${header}" text)
  string(REGEX MATCHALL "\nZANSDK_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" decls "${text}")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" "\\1" name "${decl}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
list(SORT declared)
if(NOT declared STREQUAL public_functions)
  message(FATAL_ERROR "headers declare:\n  ${declared}\nexpected:\n  ${public_functions}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
set(not_code "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_2})
    if(NOT CMAKE_MATCH_1 STREQUAL "T")
      list(APPEND not_code "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL public_functions)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${public_functions})
  set(missing ${public_functions})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  message(FATAL_ERROR "exported symbols differ from the public functions\n"
    "  not public: ${extra}\n  missing: ${missing}")
endif()
if(not_code)
  message(FATAL_ERROR "exported but not functions in .text: ${not_code}")
endif()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libzansdk\\.so\\.0\\]")
  message(FATAL_ERROR "SONAME is not libzansdk.so.0:\n${dynamic}")
endif()
# The library calls none of its own functions through the PLT, where a
# host's definition of the same name would take the call.
execute_process(COMMAND "${READELF}" -r -W "${LIBRARY}" OUTPUT_VARIABLE relocations RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -r failed on ${LIBRARY}")
endif()
set(interposable "")
foreach(name IN LISTS public_functions)
  if(relocations MATCHES "JUMP_SLOT[^\n]* ${name}[ +\n]")
    list(APPEND interposable ${name})
  endif()
endforeach()
if(interposable)
  message(FATAL_ERROR "the library calls its own functions through the PLT: ${interposable}")
endif()
list(LENGTH exported count)
message(STATUS "${count} public functions exported, SONAME libzansdk.so.0")
