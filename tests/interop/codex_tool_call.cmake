# A tool call through the plugin the application installs, made by the real, pinned Codex CLI
# (`codex exec`) against a loopback model endpoint, into a control agent with a scripted page.
velmira_codex_cli_tests(codex_tool_call_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codex_tool_call_test.cpp
  LIBS velmira_codex velmira_agent velmira_platform_doubles REAL *)
add_dependencies(codex_tool_call_tests velmira-project-mcp bundle_data)
