# Each fuzz target replayed over its seed corpus as an ordinary test: with the sanitizers of the
# build (tools/sanitize), every decoder check runs on every seed in CI; fuzz/run fuzzes further.
add_library(fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/Replay.cpp)
foreach(target class1_datagram encaps_reply forward_open_reply forward_close_reply)
  add_executable(fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE fuzz_replay_main eipscanner)
  add_test(NAME fuzz.${target}.corpus COMMAND fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz.${target}.corpus PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
