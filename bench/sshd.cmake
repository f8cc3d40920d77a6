# The server under bench/ssh_clone.sh.
add_executable(vq_sshd_bench ${CMAKE_CURRENT_SOURCE_DIR}/sshd_server.cpp)
target_link_libraries(vq_sshd_bench PRIVATE vq_sshd)
