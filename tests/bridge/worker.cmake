# The worker thread's own schedule, on a time the test moves.
add_executable(quarvel_worker_tests ${CMAKE_CURRENT_LIST_DIR}/RetryWaitTest.cpp)
target_link_libraries(quarvel_worker_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_worker_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS bridge)
