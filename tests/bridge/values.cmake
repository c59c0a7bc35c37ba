# Values tests without a broker: the document writer, the changes-only filter, the output's counts and lines.
add_executable(quarvel_values_tests
  ${CMAKE_CURRENT_LIST_DIR}/ValuesDocumentTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChangeFilterTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ValuesOutputTest.cpp
)
target_link_libraries(quarvel_values_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_values_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
