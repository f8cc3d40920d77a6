add_executable(ci_exec_bench ${CMAKE_CURRENT_SOURCE_DIR}/ci_exec_bench.cpp)
target_link_libraries(ci_exec_bench PRIVATE vq_ci)
