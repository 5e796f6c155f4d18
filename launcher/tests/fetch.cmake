# The HTTPS client against the loopback update server of tests/fixtures. Each
# test starts its own server (port 0, its own folder), so they run in parallel
# with anything. POSIX only: the tests spawn python3 and use BSD sockets.
quenwold_test_files(fetch_test_sources tests/fetch/fetch_test.cpp)
if(NOT WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(fetch_tests ${fetch_test_sources} tests/fetch/fixture.cpp tests/test_settings.cpp)
  target_link_libraries(fetch_tests PRIVATE launcher_core quenwold::warnings GTest::gtest_main)
  # The certificates are made by quenwold_test_pki (tests/fixtures) in this folder.
  target_compile_definitions(fetch_tests PRIVATE
    QUENWOLD_PYTHON="${Python3_EXECUTABLE}"
    QUENWOLD_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QUENWOLD_TEST_PKI_DIR="${CMAKE_BINARY_DIR}/pki")
  add_dependencies(fetch_tests quenwold_test_pki)
  gtest_discover_tests(fetch_tests DISCOVERY_MODE PRE_TEST)
endif()
