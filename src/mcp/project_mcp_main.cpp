/*
 * Runs the project server, ignoring SIGPIPE so a closed output cannot kill it.
 */
#include <csignal>

#include "mcp/project_mcp_server.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return velmira::DesktopAgentMCP::main(argc, argv);
}
