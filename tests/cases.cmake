# Read by ctest each time it lists or runs the tests (TEST_INCLUDE_FILES, written by
# nlw_cases() of tests/CMakeLists.txt): one test for each case that the runner names now, so
# a case or a file of cases added after the build runs without configuring again. Set
# before: CMAKE (cmake itself), PREFIX, PYTHON, RUNNER (the script), ARGUMENT (what comes
# before the case's name), SKIP (cases left out), TIMEOUT, ENVIRONMENT (the listing's too),
# FIXTURE (the setup the cases require, or empty), SETUP (the setup's name, run as RUNNER
# ARGUMENT --SETUP, or empty).
cmake_policy(PUSH)
cmake_policy(VERSION 3.16)
execute_process(COMMAND "${CMAKE}" -E env ${ENVIRONMENT} "${PYTHON}" "${RUNNER}" --cmake-list
                OUTPUT_VARIABLE cases RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  # A case file that does not load is a failing test, not a silently shorter list.
  add_test(${PREFIX}.cases_listed "${PYTHON}" "${RUNNER}" --cmake-list)
  set_tests_properties(${PREFIX}.cases_listed PROPERTIES ENVIRONMENT "${ENVIRONMENT}")
  set(cases "")
endif()
if(SETUP)
  add_test(${PREFIX}.${SETUP} "${PYTHON}" "${RUNNER}" "${ARGUMENT}" --${SETUP})
  set_tests_properties(${PREFIX}.${SETUP} PROPERTIES FIXTURES_SETUP "${FIXTURE}"
                       TIMEOUT 900 ENVIRONMENT "${ENVIRONMENT}")
endif()
list(REMOVE_ITEM cases ${SKIP})
foreach(c IN LISTS cases)
  add_test(${PREFIX}.${c} "${PYTHON}" "${RUNNER}" "${ARGUMENT}" "${c}")
  set_tests_properties(${PREFIX}.${c} PROPERTIES TIMEOUT ${TIMEOUT} ENVIRONMENT "${ENVIRONMENT}")
  if(FIXTURE)
    set_tests_properties(${PREFIX}.${c} PROPERTIES FIXTURES_REQUIRED "${FIXTURE}")
  endif()
endforeach()
cmake_policy(POP)
