# The timing side of the flood and hostile-fetch tests (bench/shapes.sh), built from the tests'
# own floods and shapes.
add_executable(shapes_bench ${CMAKE_CURRENT_LIST_DIR}/shapes_bench.cpp)
target_include_directories(shapes_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(shapes_bench PRIVATE vq_testsupport vq_db vq_password vq_proc
                      GTest::gtest GTest::gtest_main)
vq_needs_binary(shapes_bench)
