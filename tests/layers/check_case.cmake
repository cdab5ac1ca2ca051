# Runs the include check on one of the trees under cases/ and checks its
# verdict.
#   -DCHECK=file     the checker
#   -DCASE=dir       the tree
#   -DLAYERS=list    NAME=FOLDER entries, lowest first, separated by commas,
#                    folders relative to CASE; a layer's include path is its
#                    own folder and those of the layers before it
#   -DSYSTEM=list    the compiler's own include directories, by commas
#   -DEXPECT=regex   what the report must say; the check must then fail.
#                    Empty for a tree the check must pass.
string(REPLACE "," ";" layers "${LAYERS}")
string(REPLACE "," ";" system_dirs "${SYSTEM}")
set(arguments --system ${system_dirs})
set(include_path)
foreach(entry IN LISTS layers)
  string(REGEX REPLACE "^[^=]*=" "" folder "${entry}")
  string(REGEX REPLACE "=.*" "" name "${entry}")
  list(APPEND include_path "${CASE}/${folder}")
  list(APPEND arguments --layer "${name}=${CASE}/${folder}" ${include_path})
endforeach()
execute_process(COMMAND "${CHECK}" ${arguments}
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
message("${report}")
if(EXPECT STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the check failed (${result}) on a tree it must pass")
  endif()
elseif(NOT result EQUAL 1)
  message(FATAL_ERROR "the check gave ${result}, not 1, on a tree it must fail")
elseif(NOT report MATCHES "${EXPECT}")
  message(FATAL_ERROR "the report does not say: ${EXPECT}")
endif()
