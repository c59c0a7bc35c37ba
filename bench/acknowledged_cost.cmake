# Client CPU per sample of acknowledged publishing against a plain publish (needs the test support).
add_executable(acknowledged_cost ${CMAKE_CURRENT_LIST_DIR}/acknowledged_cost.cpp)
target_link_libraries(acknowledged_cost PRIVATE quarvel_testkit)
set_target_properties(acknowledged_cost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
