# The two MCP servers and the bundle's tool lists against the real MCP TypeScript SDK client
# (tests/interop/package-lock.json; scripts/install-deps runs `npm ci`).
find_program(VELMIRA_NODE node)
if(NOT VELMIRA_NODE)
  velmira_missing_peer("node not found: the MCP interop tests are not registered")
  return()
endif()
foreach(script mcp_tool_lists mcp_creation_context mcp_project)
  add_test(NAME interop_${script}
           COMMAND "${VELMIRA_NODE}" "${CMAKE_CURRENT_LIST_DIR}/${script}.mjs")
  set_tests_properties(interop_${script} PROPERTIES LABELS "interop;mcp" TIMEOUT 120
    ENVIRONMENT "VELMIRA_BUILD_DIR=${CMAKE_BINARY_DIR};VELMIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()
