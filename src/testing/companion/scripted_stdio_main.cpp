// velmira-ai-stdio with the scripted engine, for tests of the program through its pipes.
#include "companion/creation_context_digest.h"
#include "companion/velmira_ai_stdio.h"
#include "testing/companion/scripted_companion_engine.h"

int main(int argc, char** argv) {
  return velmira::VelmiraAIStdio::main(argc, argv, velmira::kCreationContextSHA256,
                                       velmira::testing::ScriptedCompanionEngine::factory());
}
