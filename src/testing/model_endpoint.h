// The loopback stand-in for the Codex CLI's ChatGPT backend and model endpoint
// (tests/interop/fake_model_endpoint.mjs), run by node for one test, over HTTPS with a
// certificate authority made for it: the CLI must be told to trust caFile().
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/child_process.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "testing/temp_dir.h"

namespace velmira::testing {

class ModelEndpoint {
 public:
  // Starts the endpoint from $VELMIRA_SOURCE_DIR, logging every request it gets to
  // `requestLog`, and pumps `queue` until it has printed its port. Throws std::runtime_error
  // when it prints none within a few minutes.
  ModelEndpoint(ManualQueue& queue, const std::filesystem::path& requestLog);
  // Closes its standard input, which ends it, and waits until it has been reaped.
  ~ModelEndpoint();
  ModelEndpoint(const ModelEndpoint&) = delete;
  ModelEndpoint& operator=(const ModelEndpoint&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/backend-api/", the ChatGPT base address it serves.
  std::string baseURL() const;
  // The authority's certificate (PEM) that its server certificate chains to.
  const std::filesystem::path& caFile() const { return caFile_; }

 private:
  ManualQueue& queue_;
  TempDir certificates_;
  std::filesystem::path caFile_;
  std::shared_ptr<ChildProcess> child_;
  std::unique_ptr<PipeWriter> input_;
  int port_ = 0;
};

}  // namespace velmira::testing
