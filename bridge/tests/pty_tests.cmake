# Terminal streaming tests, compiled into the pty_tests binary.
set(ZEMBU_PTY_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pty_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_flow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_pool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_remote_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_socket_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_terminal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tmux_locale_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tmux_server_selector_test.cpp
)
