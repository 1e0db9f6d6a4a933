# The Codex project client against the scripted fake app-server and the pinned real Codex CLI,
# and the installed project MCP server as the plugin's ".mcp.json" starts it.
velmira_codex_cli_tests(codex_projects_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codex_projects_test.cpp
  LIBS velmira_codex velmira_agent velmira_platform_doubles REAL RealCliTest.*)
velmira_codex_cli_tests(installed_servers_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/installed_servers_test.cpp
  LIBS velmira_codex velmira_agent velmira_platform_doubles)
add_dependencies(installed_servers_tests velmira-project-mcp)
