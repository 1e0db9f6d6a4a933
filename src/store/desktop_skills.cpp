/*
 * Checks a repository owner, name and ref, builds one HTTPS URL on the fixed archive host,
 * downloads it and returns the bytes base64-encoded in a JSON object. DesktopSkills::download
 * validates the request, stores one GitHubArchiveDownload in active_ and awaits its start(). The
 * HTTPS client's callback reaches received(), which checks the response and moves the body read
 * and signature check onto a background lane, which then posts back to the main queue. finish()
 * hands the first outcome to the awaiting coroutine, and cancel() turns any later result into the
 * incomplete-download failure. Callbacks hold only weak pointers, so a destroyed download receives
 * nothing.
 */
#include "store/desktop_skills.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "common/base64.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/url.h"

namespace velmira {

namespace {

using nlohmann::json;

// Every failure in this file leaves as a DesktopError carrying an error name and one of the fixed
// SkillMessage texts.
[[noreturn]] void fail(std::string_view name, std::string_view message) {
  throw DesktopError(name, message);
}
[[noreturn]] void invalidRepository() {
  fail(ErrorName::TypeMismatchError, SkillMessage::InvalidRepository);
}
[[noreturn]] void operationError(std::string_view message) {
  fail(ErrorName::OperationError, message);
}

// Accepts 1 to 100 characters from letters, digits, '_', '.' and '-'; the lone names "." and ".."
// are refused, though "..." passes.
bool validName(const std::string& name) {
  static const std::regex pattern("^[A-Za-z0-9_.-]{1,100}$");
  return std::regex_match(name, pattern) && name != "." && name != "..";
}

// Control characters as the platform counts them: general categories Cc and Cf.
bool hasControlCharacter(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Walks code points, not bytes, so a two-byte C1 control such as NEL is caught as well as ASCII
  // ones.
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT sets c negative for an ill-formed sequence, which is refused here as well.
    if (c < 0) return true;
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

// The characters allowed in a URL path, less "/" (and "?", "#", "%", which it never held).
bool pathAllowedInPiece(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case '=':
    case '@':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// Encodes each byte outside the allowed set as %XX in uppercase hex, so a multi-byte UTF-8
// character becomes one escape per byte and '/' becomes %2F; e.g. "a b" gives "a%20b". The reserve
// covers the worst case of three output bytes per input byte.
std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const unsigned char c : text) {
    if (pathAllowedInPiece(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- GitHubArchiveDownload ----

GitHubArchiveDownload::GitHubArchiveDownload(MainQueue& queue, HttpsClient& client, std::string url)
    : queue_(queue), client_(client), url_(std::move(url)) {}

// A transfer still held at destruction is detached and cancelled; its completion callback holds
// only a weak pointer, so it finds nothing to call.
GitHubArchiveDownload::~GitHubArchiveDownload() {
  if (session_) {
    session_->detach();
    session_->cancel();
  }
}

bool GitHubArchiveDownload::mayFollow(const std::string& next) {
  const auto parsed = parseUrl(next);
  return parsed && parsed->scheme == "https" && parsed->host == kGitHubArchiveHost;
}

Task<std::string> GitHubArchiveDownload::start() {
  // The continuation is set up before the transfer starts, so a callback arriving at any point
  // finds a waiter in finish().
  continuation_.emplace();
  OneShot<std::string> waiting = *continuation_;
  DownloadRequest request;
  request.url = url_;
  request.maximumBytes = kMaximumSkillArchiveBytes;
  request.followRedirect = &GitHubArchiveDownload::mayFollow;
  request.requestTimeout = std::chrono::seconds(30);
  request.totalTimeout = std::chrono::seconds(120);
  // The callback captures a weak pointer, so a download destroyed before the transfer answers is
  // never touched.
  std::weak_ptr<GitHubArchiveDownload> weak = weak_from_this();
  session_ = client_.start(std::move(request), [weak](DownloadResult result) {
    if (auto self = weak.lock()) self->received(std::move(result));
  });
  co_return co_await waiting;
}

void GitHubArchiveDownload::received(DownloadResult result) {
  // After cancel() any result, even a successful one, becomes the incomplete-download failure.
  if (cancelled_)
    return finish(
        std::make_exception_ptr(DesktopError(ErrorName::OperationError, SkillMessage::Incomplete)));
  if (auto* error = std::get_if<DownloadError>(&result)) {
    const bool tooLarge = error->failure() == DownloadFailure::tooLarge;
    // The page reads the fixed text; libcurl's account of the failure stays in the detail.
    return finish(std::make_exception_ptr(
        DesktopError(ErrorName::OperationError,
                     tooLarge ? SkillMessage::TooLarge : SkillMessage::Incomplete)
            .withDetail(error->what())));
  }
  // Moved into a shared pointer so the background job below can carry it.
  auto response = std::make_shared<DownloadResponse>(std::move(std::get<DownloadResponse>(result)));
  try {
    // The answering URL must still be https on the archive host. After that, 404 maps to NotFound
    // and any other status but 200 to Incomplete. A size of 0 or above the 64 MiB limit maps to
    // TooLarge, so an empty body reports TooLarge rather than NotAnArchive.
    const auto answered = parseUrl(response->url);
    if (!answered || answered->scheme != "https" || answered->host != kGitHubArchiveHost) {
      operationError(SkillMessage::InvalidSource);
    }
    if (response->status == 404) operationError(SkillMessage::NotFound);
    if (response->status != 200) operationError(SkillMessage::Incomplete);
    if (response->size < 1 || response->size > kMaximumSkillArchiveBytes) {
      operationError(SkillMessage::TooLarge);
    }
  } catch (...) {
    return finish(std::current_exception());
  }
  // Up to 64 MiB: read and checked off the main thread.
  std::weak_ptr<GitHubArchiveDownload> weak = weak_from_this();
  // The read bytes and any exception live in shared slots: the background job fills them and the
  // job posted back to the main queue reads them.
  auto bytes = std::make_shared<std::string>();
  auto error = std::make_shared<std::exception_ptr>();
  MainQueue* queue = &queue_;
  queue_.background(Lane::userInitiated, [queue, weak, response, bytes, error] {
    try {
      *bytes = readExactly(response->body.get(), response->size);
      // Fewer than four bytes, or four that differ from the expected signature at offset 0, mean
      // the body is not an archive; the signature found later in the body does not count.
      if (bytes->size() < 4 || bytes->compare(0, 4, "PK\x03\x04", 4) != 0) {
        operationError(SkillMessage::NotAnArchive);
      }
    } catch (...) {
      *error = std::current_exception();
    }
    queue->post([weak, bytes, error] {
      auto self = weak.lock();
      if (!self) return;
      // cancel() may land while the read runs off the main thread; the session is still held then,
      // so it set cancelled_ and the bytes are dropped here.
      if (self->cancelled_) {
        return self->finish(std::make_exception_ptr(
            DesktopError(ErrorName::OperationError, SkillMessage::Incomplete)));
      }
      self->finish(*error, std::move(*bytes));
    });
  });
}

void GitHubArchiveDownload::finish(std::exception_ptr error, std::string bytes) {
  // Only the first call finds continuation_; it is taken and reset before resuming, so a result
  // arriving later, or from a callback triggered by the resume, returns here.
  if (!continuation_) return;
  OneShot<std::string> waiting = std::move(*continuation_);
  continuation_.reset();
  // Dropping the session also makes a later cancel() return at once.
  if (session_) {
    session_->cancel();
    session_.reset();
  }
  if (error) {
    waiting.fail(error);
  } else {
    waiting.resume(std::move(bytes));
  }
}

void GitHubArchiveDownload::cancel() {
  // Without a session there is nothing to end: either start() has not run or finish() has already
  // delivered.
  if (!session_) return;
  cancelled_ = true;
  session_->cancel();
}

// ---- DesktopSkills ----

DesktopSkills::DesktopSkills(MainQueue& queue, HttpsClient& client)
    : queue_(queue), client_(client) {}

std::string DesktopSkills::archiveURL(const std::string& owner, const std::string& repo,
                                      const std::string& ref) {
  // Owner and repo must be plain names. The ref may hold up to 512 bytes of valid UTF-8 with no
  // control or format characters, so 256 two-byte characters fit and one more byte does not.
  if (!validName(owner) || !validName(repo)) invalidRepository();
  if (ref.empty() || ref.size() > 512 || !isValidUtf8(ref)) invalidRepository();
  if (hasControlCharacter(ref)) invalidRepository();
  // Splits the ref on '/' and refuses any empty, "." or ".." piece: "team/v1" yields "team" then
  // "v1" and passes, while "/main", "main/" and "a//b" each yield an empty piece.
  for (size_t start = 0;;) {
    const size_t slash = ref.find('/', start);
    const std::string piece = ref.substr(start, slash == std::string::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") invalidRepository();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The whole ref is encoded as one path piece, '/' included, so "team/v1" ends the URL as
  // /zip/team%2Fv1.
  std::string url = "https://" + std::string(kGitHubArchiveHost) + "/" + owner + "/" + repo +
                    "/zip/" + percentEncode(ref);
  if (!parseUrl(url)) invalidRepository();
  return url;
}

Task<json> DesktopSkills::download(json request) {
  // Checked before the request itself, so a second call while one runs fails with Busy even if its
  // request is invalid.
  if (active_) fail(ErrorName::InvalidStateError, SkillMessage::Busy);
  if (!request.is_object()) invalidRepository();
  // A missing member, or one jsonMember does not return as a string, is the invalid-repository
  // error.
  const auto member = [&request](const char* key) {
    const std::string* text = jsonMember<std::string>(request, key);
    if (!text) invalidRepository();
    return *text;
  };
  const std::string url = archiveURL(member("owner"), member("repo"), member("ref"));

  auto download = std::make_shared<GitHubArchiveDownload>(queue_, client_, url);
  active_ = download;
  std::string bytes;
  try {
    bytes = co_await download->start();
  } catch (...) {
    // active_ is cleared on failure and on success, and only if it still holds this download, so
    // isDownloading() turns false and a new download may start.
    if (active_ == download) active_.reset();
    throw;
  }
  if (active_ == download) active_.reset();
  // Encoding runs on a background lane after active_ is cleared, so encoding a large archive does
  // not hold the busy state.
  auto encode = onBackground(queue_, Lane::userInitiated,
                             [archive = std::move(bytes)] { return base64Encode(archive); });
  std::string base64 = co_await encode;
  co_return json{{"base64", std::move(base64)}};
}

void DesktopSkills::cancel() {
  if (active_) active_->cancel();
}

}  // namespace velmira
