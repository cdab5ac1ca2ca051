# Compares the defined dynamic symbols of LIBRARY, each with its version
# node, with the lines NAME@NODE of EXPECTED, and checks that the library
# defines no version node that no name uses.
# With -DSYMBOLS=debian/libplakor1.symbols, also checks that the Debian
# symbols file lists the same names and nodes.
# Run as: cmake -DNM=... -DLIBRARY=... -DEXPECTED=... [-DSYMBOLS=...] -P this.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(actual "")
set(nodes "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME", the name followed by @@NODE for a default version
  # and @NODE for a hidden one; a node itself is an absolute symbol, which
  # llvm-nm writes as NODE@@NODE.
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)(@@?)?([^ ]*)$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(at "${CMAKE_MATCH_3}")
  set(node "${CMAKE_MATCH_4}")
  if(type STREQUAL "A" AND (at STREQUAL "" OR name STREQUAL node))
    list(APPEND nodes "${name}")
  elseif(at STREQUAL "@@")
    list(APPEND actual "${name}@${node}")
  elseif(at STREQUAL "@")
    list(APPEND actual "${name}@${node} (hidden version)")
  else()
    list(APPEND actual "${name} (no version)")
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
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

set(used "")
foreach(entry IN LISTS expected)
  string(REGEX REPLACE "^[^@]*@" "" node "${entry}")
  list(APPEND used "${node}")
endforeach()
list(REMOVE_DUPLICATES used)
list(SORT used)
list(SORT nodes)
if(NOT nodes STREQUAL used)
  message(FATAL_ERROR "version nodes '${nodes}' differ from those named in "
          "${EXPECTED}: '${used}'")
endif()
if(SYMBOLS)
  # Lines " NAME@NODE MINVER"; a node's own line is NODE@NODE.
  file(STRINGS ${SYMBOLS} entries REGEX "^ [^ ]+@[^ ]+ ")
  set(listed "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^ ([^@ ]+)@([^ ]+) " _ "${entry}")
    if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      list(APPEND listed "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(SORT listed)
  if(NOT listed STREQUAL expected)
    message(FATAL_ERROR "${SYMBOLS} lists '${listed}', not '${expected}'")
  endif()
endif()

list(LENGTH actual count)
message(STATUS "${count} exported names under ${nodes}, as documented")
