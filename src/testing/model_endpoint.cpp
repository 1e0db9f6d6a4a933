/*
 * Runs a node script as a child process that serves HTTPS with certificates made for this object,
 * and takes the port from the first line the script prints. The constructor spawns the child,
 * keeps a pipe to its standard input, and pumps the shared queue until a full line has arrived.
 * The destructor closes that pipe and pumps until the child has stopped. The queue passed in must
 * outlive the object.
 */
#include "testing/model_endpoint.h"

#include <cstdlib>
#include <stdexcept>

#include "testing/pump.h"
#include "testing/test_certificates.h"

namespace velmira::testing {
namespace fs = std::filesystem;

namespace {
// node can take long to start on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(240);
}  // namespace

ModelEndpoint::ModelEndpoint(ManualQueue& queue, const fs::path& requestLog) : queue_(queue) {
  const auto tls = makeTestCertificates(certificates_.path());
  caFile_ = tls.authority;
  // When VELMIRA_SOURCE_DIR is unset, the script path is taken relative to the current directory.
  const char* source = std::getenv("VELMIRA_SOURCE_DIR");
  ChildOptions options;
  options.executable = "/usr/bin/env";
  options.arguments = {
      "node", (fs::path(source ? source : ".") / "tests/interop/fake_model_endpoint.mjs").native(),
      requestLog.native(), tls.certificate.native(), tls.key.native()};
  child_ = ChildProcess::spawn(queue, options);
  // Holding the writer keeps the child's standard input open until the destructor resets it.
  input_ = std::make_unique<PipeWriter>(queue, child_->takeInput());
  std::string portLine;
  // The reader lives only in this constructor, so nothing the child prints after the port line is
  // collected.
  PipeReader reader(queue, child_->takeOutput(),
                    [&](std::string_view chunk) { portLine.append(chunk); });
  if (!pumpUntil(
          queue, [&] { return portLine.find('\n') != std::string::npos; }, kPatience))
    throw std::runtime_error("the model endpoint printed no port");
  // std::stoi reads the leading digits and stops at the newline: "43817\n" gives 43817. A line
  // that does not start with a number throws std::invalid_argument.
  port_ = std::stoi(portLine);
}

ModelEndpoint::~ModelEndpoint() {
  input_.reset();
  pumpUntil(
      queue_, [&] { return !child_->running(); }, kPatience);
}

std::string ModelEndpoint::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/backend-api/";
}

}  // namespace velmira::testing
