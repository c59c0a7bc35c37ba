# Values tests without a broker: the layout's document writer and the changes-only filter.
add_executable(quarvel_values_tests
  ${CMAKE_CURRENT_LIST_DIR}/ValuesDocumentTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChangeFilterTest.cpp
)
target_link_libraries(quarvel_values_tests PRIVATE quarvel_bridge GTest::gtest_main)
gtest_discover_tests(quarvel_values_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
