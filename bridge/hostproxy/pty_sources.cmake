# Terminal streaming sources, compiled into zembu_bridge_lib.
set(ZEMBU_PTY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_pane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_terminal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tmux_locale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tmux_server_selector.cpp
)
