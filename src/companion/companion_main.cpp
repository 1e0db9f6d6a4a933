#include <csignal>

#include "companion/creation_context_digest.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return velmira::kCreationContextSHA256[0] ? 0 : 2;
}
