/*
 * Runs the creation-context server with SIGPIPE ignored, so failed writes surface as errors.
 */
#include <csignal>

#include "mcp/creation_context_server.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return velmira::CreationMCP::main(argc, argv);
}
