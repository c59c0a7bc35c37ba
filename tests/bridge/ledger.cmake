# Completeness accounting without a PLC: the sequence rules and the interval histogram on times the test gives.
add_executable(quarvel_ledger_tests
  ${CMAKE_CURRENT_LIST_DIR}/SequenceAccountTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LedgerDocumentsTest.cpp
)
target_link_libraries(quarvel_ledger_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_ledger_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
