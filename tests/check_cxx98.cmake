# Compiles every source of the program's own code (src/) as the device's compiler would take it:
# C++98 without extensions, against the real <windows.h>, with the roots' names it shares with the
# host layer. Run with -DCXX=compiler -DSRC=folder -DNAMES=the folder of RootNames.h.
file(GLOB_RECURSE sources ${SRC}/*.cpp)
set(failed 0)
foreach(source ${sources})
  execute_process(COMMAND ${CXX} -std=c++98 -pedantic -Werror -Wall -Wextra -fsyntax-only
    -I${SRC} -I${NAMES} ${source} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "src/ is not C++98")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources of src/ compile as C++98")
