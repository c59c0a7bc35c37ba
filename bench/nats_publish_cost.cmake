# What the bridge adds per sample on top of a bare nats.c publish (needs the test support).
add_executable(nats_publish_cost ${CMAKE_CURRENT_LIST_DIR}/nats_publish_cost.cpp)
target_link_libraries(nats_publish_cost PRIVATE quarvel_testkit)
set_target_properties(nats_publish_cost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
