# NATS output tests: real nats-server processes and a real nats.c subscriber.
add_library(quarvel_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/ChildProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/FreePort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/LogCapture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/NatsServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/NatsSubscriber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/SilentListener.cpp
)
target_include_directories(quarvel_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quarvel_test_support PUBLIC quarvel_bridge cnats::nats Threads::Threads)

add_executable(quarvel_nats_tests
  ${CMAKE_CURRENT_LIST_DIR}/PayloadEncodingTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NatsConnectionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SamplePublishingTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NatsOutageTest.cpp
)
target_link_libraries(quarvel_nats_tests PRIVATE quarvel_test_support GTest::gtest_main)
gtest_discover_tests(quarvel_nats_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS nats)
