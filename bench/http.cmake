# The server under bench/http_static.sh.
add_executable(vq_http_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp)
target_link_libraries(vq_http_bench PRIVATE vq_http)
