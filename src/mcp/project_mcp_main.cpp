#include <csignal>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}
