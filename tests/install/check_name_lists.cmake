# SPDX-License-Identifier: MIT
# The lists of exported functions kept outside the command table name the
# same functions as the table: the Debian symbols file and the consumer
# program (built against the installed headers, so it cannot include the
# table itself).
# Inputs: NAMES (the program that prints the table's functions), SYMBOLS,
# CONSUMER.

include(${CMAKE_CURRENT_LIST_DIR}/table_names.cmake)
table_names(table "${NAMES}")

file(STRINGS "${SYMBOLS}" lines REGEX "^ [A-Za-z_][A-Za-z0-9_]*@Base ")
list(TRANSFORM lines REPLACE "^ ([A-Za-z_][A-Za-z0-9_]*)@Base .*" "\\1")
compare_names("${SYMBOLS}" "${table}" ${lines})

file(READ "${CONSUMER}" text)
string(REGEX MATCHALL "\\(AnyFunction\\)[A-Za-z_][A-Za-z0-9_]*" taken "${text}")
list(TRANSFORM taken REPLACE "^\\(AnyFunction\\)" "")
compare_names("the functions ${CONSUMER} takes the address of" "${table}" ${taken})
