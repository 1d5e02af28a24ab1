# Run by CTest before the tests: registers one test per GoogleTest suite of the engine's test
# binary. A process per suite rather than per case, because starting the sanitizer-built binary
# costs far more than most cases take to run.
execute_process(COMMAND "${OLMEX_TESTS_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  # Keep the failure visible as a failing test rather than an empty run.
  add_test("${OLMEX_TESTS_PREFIX}olmex_tests_listing" "${OLMEX_TESTS_BINARY}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    # OLMEX_TESTS_PREFIX keeps the suites of another test binary apart.
    add_test("${OLMEX_TESTS_PREFIX}${suite}" "${OLMEX_TESTS_BINARY}" "--gtest_filter=${suite}.*" --gtest_brief=1)
    set_tests_properties("${OLMEX_TESTS_PREFIX}${suite}" PROPERTIES WORKING_DIRECTORY "${OLMEX_TESTS_WORKDIR}")
  endif()
endforeach()
