# Checks of settings before start, masking of secrets, the log threshold and an unusable
# connection reference: no network needed, except the cost test, which publishes through a real
# nats-server.
add_executable(quarvel_settings_tests
  ${CMAKE_CURRENT_LIST_DIR}/CredentialMaskTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsCheckTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogLevelSettingTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionReferenceTest.cpp
)
target_link_libraries(quarvel_settings_tests PRIVATE quarvel_testkit GTest::gtest_main)
target_compile_definitions(quarvel_settings_tests PRIVATE
  CREDENTIAL_URLS_FILE="${PROJECT_SOURCE_DIR}/testkit/credential_urls.tsv")
gtest_discover_tests(quarvel_settings_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS bridge)

# Replaces the global operator new: a program of its own.
add_executable(quarvel_hidden_line_tests
  ${CMAKE_CURRENT_LIST_DIR}/HiddenLineCostTest.cpp
  ${PROJECT_SOURCE_DIR}/testkit/support/AllocationCounter.cpp
)
target_link_libraries(quarvel_hidden_line_tests PRIVATE quarvel_testkit GTest::gtest_main)
gtest_discover_tests(quarvel_hidden_line_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS nats)
