# Compares the defined dynamic symbols of LIBRARY with the names, one a line,
# in EXPECTED.  Run as: cmake -DNM=... -DLIBRARY=... -DEXPECTED=... -P this.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(actual "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME", the name possibly followed by @VERSION.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

if(NOT actual STREQUAL expected)
  set(extra ${actual})
  set(missing ${expected})
  if(expected)
    list(REMOVE_ITEM extra ${expected})
  endif()
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  message(FATAL_ERROR "exported names differ from ${EXPECTED}\n"
          "  not documented: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported names, as documented")
