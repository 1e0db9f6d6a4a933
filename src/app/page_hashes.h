// The page's SHA-256 operations: one-shot, and chunked by a page-chosen id. Inputs are strict
// base64; digests are answered as base64. Every refusal is the bare DesktopError() and leaves
// the running states unchanged.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/sha256.h"

namespace velmira {

class PageHashes {
 public:
  // Largest chunk text, in UTF-8 bytes, one "sha256-chunk" call accepts.
  static constexpr std::size_t kMaximumChunkText = 1'400'000;

  // "sha256" [data]
  nlohmann::json digest(const nlohmann::json& args) const;
  // "sha256-chunk" [id, first, last, chunk]: the digest when last, else null.
  nlohmann::json chunk(const nlohmann::json& args);
  // "sha256-abort" [id]: never fails.
  void abort(const nlohmann::json& args);
  void clear() { states_.clear(); }
  std::size_t running() const { return states_.size(); }

 private:
  std::map<std::string, Sha256> states_;
};

}  // namespace velmira
