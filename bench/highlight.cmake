find_package(KF5SyntaxHighlighting REQUIRED)
add_executable(highlight_bench ${CMAKE_CURRENT_LIST_DIR}/highlight_bench.cpp)
target_link_libraries(highlight_bench PRIVATE vq_markdown vq_highlight vq_testsupport
  KF5::SyntaxHighlighting)
