#include "mcp/mcp_request.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmira::mcp {

namespace {

// Stands for a number id in a reply until the writer is done: its text is then put in place.
// The first occurrence is the id's, as keys are written sorted ("error" holds fixed texts,
// "result" comes after "id").
constexpr std::string_view kIdPlaceholder = "velmira-mcp-number-id";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == text.size();
}

// Where the values of the top-level "id" members lie in `line` that are numbers, first to last;
// `lastIsNumber` tells whether the last "id" (the one the reader keeps) is one of them. Only the
// structure is followed here: the reader checks the rest.
struct NumberIds {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  bool lastIsNumber = false;
};
std::optional<NumberIds> numberIds(std::string_view line) {
  std::size_t at = 0;
  const auto skipSpace = [&] {
    while (at < line.size() && isSpace(line[at])) ++at;
  };
  const auto skipString = [&] {  // from the opening quote
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\\') {
        ++at;
      } else if (line[at] == '"') {
        ++at;
        return true;
      }
    }
    return false;
  };
  const auto skipValue = [&] {
    int depth = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c == '"') {
        if (!skipString()) return false;
        if (depth == 0) return true;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}' || c == ']' || isSpace(c))) return true;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) {
        ++at;
        return true;
      }
      ++at;
    }
    return depth == 0;
  };
  // The reader skips a leading UTF-8 byte order mark: so must this scan, or its ids go unseen.
  if (line.starts_with(kUtf8ByteOrderMark)) at = kUtf8ByteOrderMark.size();
  skipSpace();
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  NumberIds found;
  for (;;) {
    skipSpace();
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    const std::size_t key = at;
    if (!skipString()) return std::nullopt;
    const std::string_view name = line.substr(key, at - key);
    skipSpace();
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    skipSpace();
    const std::size_t value = at;
    if (!skipValue()) return std::nullopt;
    bool isId = name == "\"id\"";
    if (!isId && name.find('\\') != std::string_view::npos) {
      const auto decoded = parseJson(name);
      isId = decoded && *decoded == "id";
    }
    if (isId) {
      found.lastIsNumber = at > value && isJsonNumber(line.substr(value, at - value));
      if (found.lastIsNumber) found.spans.emplace_back(value, at);
    }
    skipSpace();
    if (at < line.size() && line[at] == ',') {
      ++at;
      continue;
    }
    if (at < line.size() && line[at] == '}') return found;
    return std::nullopt;
  }
}

}  // namespace

std::optional<Request> parseRequest(std::string_view line) {
  // Number ids are read as 0; the one that counts is kept as written.
  std::optional<std::string> idText;
  std::string withoutNumberIds;
  if (const auto ids = numberIds(line); ids && !ids->spans.empty()) {
    if (ids->lastIsNumber) {
      const auto [from, to] = ids->spans.back();
      idText.emplace(line.substr(from, to - from));
    }
    std::size_t copied = 0;
    for (const auto& [from, to] : ids->spans) {
      withoutNumberIds.append(line.substr(copied, from - copied)).append("0");
      copied = to;
    }
    withoutNumberIds.append(line.substr(copied));
    line = withoutNumberIds;
  }
  auto message = parseJsonObject(line);
  if (!message) return std::nullopt;
  const auto* jsonrpc = jsonMember<std::string>(*message, "jsonrpc");
  const auto* id = jsonMember(*message, "id");
  const auto* method = jsonMember<std::string>(*message, "method");
  if (!jsonrpc || *jsonrpc != "2.0" || !id || !method) return std::nullopt;
  Request request{*id, std::move(idText), *method, nullptr};
  if (jsonMember(*message, "params")) request.params = std::move((*message)["params"]);
  return request;
}

std::string negotiatedProtocolVersion(const nlohmann::json& params) {
  if (const auto* version = jsonMember<std::string>(params, "protocolVersion");
      version && std::ranges::find(kSupportedProtocolVersions, *version) !=
                     std::end(kSupportedProtocolVersions)) {
    return *version;
  }
  return std::string(kFallbackProtocolVersion);
}

std::optional<std::string> replyTo(std::string_view line, const Answer& answer,
                                   std::string_view unsupported, Writer write) {
  auto request = parseRequest(line);
  if (!request) return std::nullopt;
  const nlohmann::json id = request->idText ? nlohmann::json(kIdPlaceholder) : request->id;
  auto result = answer(request->method, request->params);
  std::string text = write(result ? resultReply(id, std::move(*result))
                                  : errorReply(id, kMethodNotFound, unsupported));
  if (request->idText) {
    const std::string placeholder = '"' + std::string(kIdPlaceholder) + '"';
    text.replace(text.find(placeholder), placeholder.size(), *request->idText);
  }
  return text;
}

nlohmann::json initializeResult(const nlohmann::json& params, std::string_view name,
                                std::string_view version, std::string_view instructions) {
  return {{"protocolVersion", negotiatedProtocolVersion(params)},
          {"capabilities", {{"tools", nlohmann::json::object()}}},
          {"serverInfo", {{"name", name}, {"version", version}}},
          {"instructions", instructions}};
}

nlohmann::json resultReply(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json errorReply(const nlohmann::json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", code}, {"message", std::string(message)}}}};
}

}  // namespace velmira::mcp
