# The allocation test of the whole sample path: a program of its own, since it replaces the
# global allocation functions.
add_executable(quarvel_path_allocation_tests ${CMAKE_CURRENT_LIST_DIR}/PathAllocationTest.cpp
  ${PROJECT_SOURCE_DIR}/testkit/support/AllocationCounter.cpp)
target_link_libraries(quarvel_path_allocation_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_path_allocation_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS nats)
