# NATS connection set-up, events and the outbox: the URL list, callback log lines, the hand-over
# between the worker and NATS, the copies kept until the server confirms, the reading of
# credential files (no server needed).
add_executable(quarvel_nats_production_tests
  ${CMAKE_CURRENT_LIST_DIR}/UrlListTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionEventsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SampleOutboxTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnconfirmedSamplesTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CredentialFileTest.cpp
)
target_link_libraries(quarvel_nats_production_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_nats_production_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS nats)
