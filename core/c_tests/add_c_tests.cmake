# Read by CTest: adds one test per case of kestrom_c_tests, as its --list
# gives them ("GROUP NAME" lines). KESTROM_C_TESTS and KESTROM_GETRANDOM_FAILS
# are the two programs' paths; KESTROM_EMULATOR, set in a cross build, runs
# the tests (getrandom_fails is then a program of the build machine).
if(EXISTS "${KESTROM_C_TESTS}")
  execute_process(COMMAND ${KESTROM_EMULATOR} "${KESTROM_C_TESTS}" --list
    OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
else()
  set(listed "not built")
endif()
if(NOT listed EQUAL 0)
  # Shows as a failing test rather than as no tests.
  add_test(c_interface.list ${KESTROM_EMULATOR} "${KESTROM_C_TESTS}" --list)
else()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(plain|memory_limit) ([a-z0-9_.]+)$")
      add_test(c_interface.${CMAKE_MATCH_2} ${KESTROM_EMULATOR} "${KESTROM_C_TESTS}" ${CMAKE_MATCH_2})
    elseif(line MATCHES "^failing_random ([a-z0-9_.]+)$")
      set(name ${CMAKE_MATCH_1})
      foreach(error EIO EAGAIN)
        add_test(c_interface.${name}.${error}
          "${KESTROM_GETRANDOM_FAILS}" ${error} -- ${KESTROM_EMULATOR} "${KESTROM_C_TESTS}" ${name})
      endforeach()
    elseif(NOT line STREQUAL "")
      add_test(c_interface.list_line_unreadable ${KESTROM_EMULATOR} "${KESTROM_C_TESTS}" "${line}")
    endif()
  endforeach()
endif()
