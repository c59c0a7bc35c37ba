# The performance harness's programs: the load source (a fast PLC stand-in), the limit loop,
# the latency subscriber and the trace-line cost probe. Run by bench/perf, not by the tests.
add_library(quarvel_bench_net STATIC ${CMAKE_CURRENT_LIST_DIR}/loadplc/Net.cpp)
target_include_directories(quarvel_bench_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_executable(quarvel-loadplc
  ${CMAKE_CURRENT_LIST_DIR}/loadplc/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loadplc/EncapServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loadplc/PacedStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loadplc/T2oDatagram.cpp
)
target_link_libraries(quarvel-loadplc PRIVATE quarvel_bench_net eipscanner Threads::Threads)

add_executable(quarvel-limit-loop ${CMAKE_CURRENT_LIST_DIR}/limit_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscriber/LatencyRecorder.cpp)
target_link_libraries(quarvel-limit-loop PRIVATE quarvel_bench_net eipscanner cnats::nats Threads::Threads)

add_executable(quarvel-bench-sub
  ${CMAKE_CURRENT_LIST_DIR}/subscriber/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscriber/SendTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscriber/LatencyRecorder.cpp
)
target_link_libraries(quarvel-bench-sub PRIVATE quarvel_bench_net cnats::nats Threads::Threads)

add_executable(quarvel-trace-cost ${CMAKE_CURRENT_LIST_DIR}/trace_cost.cpp)
target_link_libraries(quarvel-trace-cost PRIVATE quarvel_bench_net quarvel_bridge)

set_target_properties(quarvel-loadplc quarvel-limit-loop quarvel-bench-sub quarvel-trace-cost
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
