# The worker-to-NATS hand-over alone: CPU and wake-ups per sample of the outbox at a paced rate.
add_executable(quarvel-outbox-handover ${CMAKE_CURRENT_LIST_DIR}/outbox_handover.cpp)
target_link_libraries(quarvel-outbox-handover PRIVATE quarvel_bridge)
set_target_properties(quarvel-outbox-handover PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
