# Compiles a one-line source that includes HEADER, with the include path
# given after --, and checks whether the compiler finds the header.
#   cmake -DCXX=compiler -DSTD=flag -DHEADER=name -DEXPECT=found|missing
#         -P compile_include.cmake -- DIR...
# The source is written to a folder of its own, removed afterwards, so that
# only the include path can find the header.
set(flags)
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND flags "-I${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()

set(temp "$ENV{TMPDIR}")
if(temp STREQUAL "")
  set(temp /tmp)
endif()
string(RANDOM LENGTH 12 tag)
set(work "${temp}/plakor-include-${tag}")
file(MAKE_DIRECTORY "${work}")
file(WRITE "${work}/probe.cpp" "#include \"${HEADER}\"\n")
execute_process(COMMAND "${CXX}" ${STD} -fsyntax-only ${flags} probe.cpp
                WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${work}")

string(REPLACE "." "[.]" header_pattern "${HEADER}")
if(EXPECT STREQUAL "found")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} does not compile on this path:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} was found on this path: ${flags}")
elseif(NOT output MATCHES "${header_pattern}.*(No such file|not found)")
  message(FATAL_ERROR "${HEADER} failed for another reason than being missing:\n${output}")
else()
  message("refused as expected: ${output}")
endif()
