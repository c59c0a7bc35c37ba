# NATS output tests: real nats-server processes and a real nats.c subscriber.
add_executable(quarvel_nats_tests
  ${CMAKE_CURRENT_LIST_DIR}/PayloadEncodingTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NatsConnectionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SamplePublishingTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NatsOutageTest.cpp
)
target_link_libraries(quarvel_nats_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_nats_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS nats)
