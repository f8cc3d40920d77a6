add_executable(markdown_bench ${CMAKE_CURRENT_LIST_DIR}/markdown_bench.cpp)
target_link_libraries(markdown_bench PRIVATE vq_markdown)
