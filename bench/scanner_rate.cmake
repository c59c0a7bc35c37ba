# The scanner layer's receive path: datagrams/s through handleConnections with an empty listener,
# receiver CPU time and allocations per datagram. Prints figures; not a test.
add_executable(quarvel-scanner-rate ${CMAKE_CURRENT_LIST_DIR}/scanner_rate.cpp
  ${PROJECT_SOURCE_DIR}/testkit/support/AllocationCounter.cpp)
target_link_libraries(quarvel-scanner-rate PRIVATE quarvel_testkit eipscanner Threads::Threads)
set_target_properties(quarvel-scanner-rate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
