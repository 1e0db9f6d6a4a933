#include "companion/candidate_settings.h"
#include "companion/creation_context_digest.h"
#include "companion/tavik_codex_connection.h"
#include "companion/velmira_ai_stdio.h"

int main(int argc, char** argv) {
  auto engine = [](const velmira::CompanionEngineContext& context)
      -> std::unique_ptr<velmira::CompanionEngine> {
    velmira::TavikCodexOptions options;
    options.loginPortsAvailable = [] {
      return velmira::VelmiraCandidatePolicy::loginPortsAvailable();
    };
    return std::make_unique<velmira::TavikCodexConnection>(context, std::move(options));
  };
  return velmira::VelmiraAIStdio::main(argc, argv, velmira::kCreationContextSHA256, engine);
}
