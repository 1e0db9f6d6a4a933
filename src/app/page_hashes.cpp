/*
 * Serves the page's SHA-256 calls. digest hashes one base64 argument. chunk feeds base64 pieces
 * into a running state kept per id in states_, and abort drops a state. chunk checks all four
 * arguments before it touches states_. A first chunk starts a fresh state; any other chunk takes
 * the stored state out. A last chunk answers the digest and erases the id, and any other chunk
 * stores the state back.
 */
#include "app/page_hashes.h"

#include "app/bridge_arguments.h"
#include "common/base64.h"
#include "common/desktop_error.h"
#include "common/uuid.h"

namespace velmira {
namespace {

std::string encodeDigest(const Sha256Digest& digest) {
  // A 32-byte digest encodes to 44 characters ending in one '='.
  return base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

nlohmann::json PageHashes::digest(const nlohmann::json& args) const {
  auto data = BridgeArguments(args).text(0);
  if (!data) throw DesktopError::failure("digest: data is not text");
  auto bytes = base64Decode(*data);
  if (!bytes) throw DesktopError::failure("digest: data is not base64");
  return encodeDigest(sha256(*bytes));
}

nlohmann::json PageHashes::chunk(const nlohmann::json& args) {
  BridgeArguments a(args);
  if (a.size() != 4) throw DesktopError::failure("chunk: not four arguments");
  auto id = a.text(0);
  if (!id || !isUuid(*id)) throw DesktopError::failure("chunk: id is not a UUID");
  auto first = a.boolean(1);
  auto last = a.boolean(2);
  if (!first || !last) throw DesktopError::failure("chunk: first or last is not a Boolean");
  auto text = a.text(3);
  // The cap counts encoded text and is checked before decoding, so one chunk adds at most
  // 1,050,000 bytes.
  if (!text || text->size() > kMaximumChunkText)
    throw DesktopError::failure("chunk: text missing or too long");
  auto bytes = base64Decode(*text);
  if (!bytes) throw DesktopError::failure("chunk: text is not base64");

  // Everything is checked; from here nothing fails, so a refusal never touched the states.
  Sha256 state;
  // A first chunk starts a fresh state. An older state under the same id is overwritten at the
  // end, or erased when the chunk is also last.
  if (!*first) {
    auto found = states_.find(*id);
    if (found == states_.end()) throw DesktopError::failure("chunk: no state for a continued id");
    // The stored state is taken out here and comes back only when this chunk is not last.
    state = std::move(found->second);
    states_.erase(found);
  }
  state.update(*bytes);
  if (*last) {
    // A call that is first and last still ends whatever ran under the id.
    states_.erase(*id);
    return encodeDigest(state.finish());
  }
  states_.insert_or_assign(*id, std::move(state));
  return nullptr;
}

void PageHashes::abort(const nlohmann::json& args) {
  // A missing or non-text id is ignored, and erasing an unknown id does nothing.
  if (auto id = BridgeArguments(args).text(0)) states_.erase(*id);
}

}  // namespace velmira
