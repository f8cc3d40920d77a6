add_executable(ci_build_bench ${CMAKE_CURRENT_SOURCE_DIR}/ci_build_bench.cpp)
target_link_libraries(ci_build_bench PRIVATE vq_ci)
