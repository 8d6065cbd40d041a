# SPDX-License-Identifier: MIT
# The dynamic symbol table of the built library holds exactly the public
# functions, the library binds its own calls of them to itself, and it
# answers to SONAME libzansdk.so.0.
# Inputs: LIBRARY, NM, READELF, HEADER_DIR, and NAMES, the program that
# prints the exported functions as the command table lists them.

include(${CMAKE_CURRENT_LIST_DIR}/table_names.cmake)
table_names(public_functions "${NAMES}")

# The table must match what the headers declare.
set(declared "")
foreach(header ZanSDK.h sysdep.h)
  file(READ "${HEADER_DIR}/${header}" text)
  string(REGEX MATCHALL "\nZANSDK_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" decls "${text}")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" "\\1" name "${decl}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
compare_names("what the headers declare" "${public_functions}" ${declared})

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
compare_names("the library's dynamic symbol table" "${public_functions}" ${exported})
if(not_code)
  message(SEND_ERROR "exported but not functions in .text: ${not_code}")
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
