# The data side of bench/issues.sh: its fixture and the pages' floors in-process.
add_executable(issues_bench ${CMAKE_CURRENT_LIST_DIR}/issues_bench.cpp)
target_link_libraries(issues_bench PRIVATE vq_web vq_db vq_markdown)
