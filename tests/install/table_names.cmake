# SPDX-License-Identifier: MIT
# The exported functions as the command table lists them, and how a list
# kept elsewhere is compared with them; included by the checks.

# table_names(OUT PROGRAM): the sorted names PROGRAM (zansdk_exported_names)
# prints.
function(table_names out program)
  execute_process(COMMAND "${program}" OUTPUT_VARIABLE names RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed")
  endif()
  string(STRIP "${names}" names)
  string(REPLACE "\n" ";" names "${names}")
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# compare_names(WHAT "TABLE" NAMES...): an error naming what WHAT has that the
# table lacks and what it misses, unless it holds exactly the table's names.
function(compare_names what table)
  set(listed ${ARGN})
  list(SORT listed)
  if(NOT listed STREQUAL table)
    set(extra ${listed})
    list(REMOVE_ITEM extra ${table})
    set(missing ${table})
    if(listed)
      list(REMOVE_ITEM missing ${listed})
    endif()
    message(SEND_ERROR "${what} differs from the command table\n"
      "  not in the table: ${extra}\n  missing: ${missing}")
  endif()
endfunction()
