# SPDX-License-Identifier: MIT
# The lists of exported functions kept outside the command table name the
# same functions as the table: the Debian symbols file and the consumer
# program (built against the installed headers, so it cannot include the
# table itself).
# Inputs: NAMES (the program that prints the table's functions), SYMBOLS,
# CONSUMER.

execute_process(COMMAND "${NAMES}" OUTPUT_VARIABLE names RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAMES} failed")
endif()
string(STRIP "${names}" names)
string(REPLACE "\n" ";" table "${names}")
list(SORT table)

# compare(WHAT NAMES...): fails with what is missing and what is extra.
function(compare what)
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

file(STRINGS "${SYMBOLS}" lines REGEX "^ [A-Za-z_][A-Za-z0-9_]*@Base ")
list(TRANSFORM lines REPLACE "^ ([A-Za-z_][A-Za-z0-9_]*)@Base .*" "\\1")
compare("${SYMBOLS}" ${lines})

file(READ "${CONSUMER}" text)
string(REGEX MATCHALL "\\(AnyFunction\\)[A-Za-z_][A-Za-z0-9_]*" taken "${text}")
list(TRANSFORM taken REPLACE "^\\(AnyFunction\\)" "")
compare("the functions ${CONSUMER} takes the address of" ${taken})
