# The locator and the fake app-server checked against each tested release of the real Codex CLI.
velmira_codex_cli_tests(codex_cli_tests SOURCES "${CMAKE_CURRENT_LIST_DIR}/codex_cli_test.cpp"
  LIBS velmira_common REAL *)

# The companion client against the built companion, which drives the fake app-server.
velmira_codex_cli_tests(companion_client_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/companion_client_test.cpp"
  LIBS velmira_companion_client velmira_platform_doubles REAL RealCompanionClient.*
  LOCKS codex-login-port)
add_dependencies(companion_client_tests velmira-ai-stdio velmira-creation-context)
