/*
 * Downloads one HTTPS resource per worker thread with libcurl into an anonymous temporary file,
 * then hands the open file to the main thread. Redirects are never followed by libcurl: each hop
 * is a fresh fetch into the same truncated file, taken only when the target is https and the
 * request's followRedirect approves it. All hops share one total deadline and one size cap. A
 * State object is shared by the worker, the main-thread callbacks and cancel(): its atomics carry
 * cancellation, progress and completion, and a mutex guards the multi handle so cancel() can wake
 * it. Finished workers are joined at the next start or in the destructor.
 */
#include "download/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/app_identity.h"
#include "common/main_queue.h"
#include "common/small_file.h"
#include "common/uuid.h"

namespace velmira {

namespace {

// Enough for any sane chain of redirects; a loop ends as a transport failure.
constexpr int kMaximumHops = 10;
// Fewer, larger writes into the temporary file.
constexpr long kReceiveBuffer = 512 * 1024;

// libcurl's global setup must run once before any handle is made; call_once covers every
// HttpsClient that is created.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An anonymous file in `folder`: O_TMPFILE where the file system has it, else a fresh name
// created exclusively and unlinked at once. Either way 0600 before the first byte.
UniqueFd openAnonymousFile(const std::filesystem::path& folder) {
  // Opening the folder with O_TMPFILE makes a file with no name at all, so nothing is left behind
  // if the process dies.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd) return fd;
  // These errors mean O_TMPFILE is not available for this folder or kernel, so the named fallback
  // is tried; any other error is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw DownloadError(DownloadFailure::file, std::strerror(errno));
  }
  // A random name keeps concurrent downloads in the same folder from colliding.
  const auto path = folder / ("download-" + Uuid::random().string() + ".part");
  try {
    fd = createPrivateFile(path, O_RDWR);
  } catch (const FileStepError& error) {
    throw DownloadError(DownloadFailure::file, std::strerror(error.code().value()));
  }
  ::unlink(path.c_str());
  return fd;
}

// Owns one easy handle and its connect-to list. The handle may be null when libcurl could not
// start, which fetch checks. The list is freed only after the handle that points at it.
struct CurlEasy {
  CURL* handle = curl_easy_init();
  curl_slist* connectTo = nullptr;
  char error[CURL_ERROR_SIZE] = {};  // libcurl's account of the last failure
  ~CurlEasy() {
    curl_easy_cleanup(handle);
    curl_slist_free_all(connectTo);
  }
};

struct CurlMulti {
  CURLM* handle = curl_multi_init();
  ~CurlMulti() { curl_multi_cleanup(handle); }
};

}  // namespace

// Owned jointly by the worker thread, posted main-queue tasks and the returned HttpsTransfer, so
// whichever lets go last frees it.
struct HttpsTransfer::State {
  MainQueue* queue = nullptr;
  std::atomic<bool> cancelled{false};
  // Set by the worker only after its result has been posted, so reapFinished can join it without
  // blocking for long.
  std::atomic<bool> finished{false};
  // Guards `multi`, which cancel() wakes from any thread.
  std::mutex mutex;
  // Non-null only while a hop is in progress; reading it under the mutex keeps a wake-up from
  // reaching a multi handle that is being torn down.
  CURLM* multi = nullptr;

  // Main thread only.
  std::function<void(DownloadResult)> done;
  std::function<void(std::uint64_t, std::uint64_t)> progress;

  // Progress figures, read on the main thread when a posted report runs.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> expected{0};
  // True while a progress report is posted but has not run yet; further reports only update the
  // figures.
  std::atomic<bool> progressPending{false};
  bool wantsProgress = false;  // fixed before the thread starts

  void wake() {
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

// The flag is set before the wake-up so that the woken loop sees it on its next check.
void HttpsTransfer::cancel() {
  state_->cancelled = true;
  state_->wake();
}

// With both callbacks cleared, the result posted later finds nothing to call and is dropped; the
// transfer itself runs on.
void HttpsTransfer::detach() {
  state_->done = nullptr;
  state_->progress = nullptr;
}

namespace {

// What one hop of the transfer is doing, shared with libcurl's callbacks.
struct Hop {
  // `written` counts only this hop's body; the file is truncated at the start of every hop.
  HttpsTransfer::State& state;
  const DownloadRequest& request;
  int fd;
  std::uint64_t written = 0;
  bool tooLarge = false;
  int writeErrno = 0;
};

// Several reports between two turns of the main queue collapse into one, which delivers the newest
// figures when it runs. `keep` holds the State alive until the posted task has run.
void reportProgress(HttpsTransfer::State& state, const std::shared_ptr<HttpsTransfer::State>& keep,
                    std::uint64_t written, std::uint64_t expected) {
  state.written = written;
  state.expected = expected;
  if (state.progressPending.exchange(true)) return;
  state.queue->post([keep] {
    keep->progressPending = false;
    if (keep->progress) keep->progress(keep->written, keep->expected);
  });
}

// The cap is checked before any byte is written. Example: a cap of 100, 90 written and a 20-byte
// chunk sets tooLarge and aborts the hop with nothing written.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  if (hop.written + length > hop.request.maximumBytes) {
    hop.tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  size_t done = 0;
  // write may take only part of the chunk or be interrupted, so the loop retries until the whole
  // chunk is on disk.
  while (done < length) {
    const ssize_t n = ::write(hop.fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      hop.writeErrno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  hop.written += length;
  return length;
}

// A non-zero return aborts the transfer; a Content-Length above the cap stops it before the body
// arrives.
int onProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.state.cancelled) return 1;
  if (total > 0 && static_cast<std::uint64_t>(total) > hop.request.maximumBytes) {
    hop.tooLarge = true;
    return 1;
  }
  return 0;
}

struct HopResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string url;
  std::optional<std::string> redirect;
  std::uint64_t expected = 0;
};

class Runner {
 public:
  Runner(std::shared_ptr<HttpsTransfer::State> state, DownloadRequest request,
         HttpsClientOptions options)
      : state_(std::move(state)), request_(std::move(request)), options_(std::move(options)) {}

  // One file serves every hop; the deadline is fixed once, so each hop gets only the time that is
  // left.
  DownloadResponse run() {
    const auto folder = options_.temporaryFolder ? *options_.temporaryFolder : temporaryFolder();
    UniqueFd body = openAnonymousFile(folder);
    const auto deadline = Clock::now() + request_.totalTimeout;
    std::string url = request_.url;
    for (int hop = 0;; ++hop) {
      if (::ftruncate(body.get(), 0) != 0 || ::lseek(body.get(), 0, SEEK_SET) != 0) {
        throw DownloadError(DownloadFailure::file, std::strerror(errno));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw DownloadError(DownloadFailure::timedOut, "total time-out");
      const HopResult result = fetch(url, body.get(), left);
      // A redirect that is not followed is not an error: the 3xx response and its body are
      // returned as they are.
      if (result.redirect && hop + 1 < kMaximumHops && request_.followRedirect &&
          result.redirect->starts_with("https://") && request_.followRedirect(*result.redirect)) {
        url = *result.redirect;
        continue;
      }
      // With 10 hops, the fetch at hop 9 is the last one allowed; a redirect from it fails here
      // instead of being returned.
      if (result.redirect && hop + 1 >= kMaximumHops) {
        throw DownloadError(DownloadFailure::transport, "too many redirects");
      }
      // The size comes from the file rather than from the hop's count, and is checked against the
      // cap once more.
      struct stat st {};
      if (::fstat(body.get(), &st) != 0) {
        throw DownloadError(DownloadFailure::file, std::strerror(errno));
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > request_.maximumBytes) throw DownloadError(DownloadFailure::tooLarge, "body");
      // Rewound so that the caller reads the body from its first byte.
      if (::lseek(body.get(), 0, SEEK_SET) != 0) {
        throw DownloadError(DownloadFailure::file, std::strerror(errno));
      }
      return DownloadResponse{result.url, result.status, size, std::move(body)};
    }
  }

 private:
  static std::filesystem::path temporaryFolder() {
    try {
      return userTemporaryFolder();
    } catch (const std::exception& error) {
      throw DownloadError(DownloadFailure::file, error.what());
    }
  }

  // Each hop gets its own easy and multi handles, both cleaned up when it returns.
  HopResult fetch(const std::string& url, int fd, std::chrono::milliseconds left) {
    CurlEasy easy;
    CurlMulti multi;
    if (!easy.handle || !multi.handle) {
      throw DownloadError(DownloadFailure::transport, "libcurl could not start");
    }
    Hop hop{*state_, request_, fd};
    configure(easy, hop, url, left);
    const CURLcode code = transfer(multi.handle, easy.handle, hop);
    return outcome(easy, hop, code, url);
  }

  // Redirects stay off here so run can apply its own rules to each hop. NOSIGNAL keeps libcurl
  // from relying on signals for time-outs, which a worker thread needs.
  void configure(CurlEasy& easy, Hop& hop, const std::string& url,
                 std::chrono::milliseconds left) const {
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Velmira");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.maximumBytes));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.requestTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A stall is less than 1 byte/s for this many whole seconds, at least one. Example: 30 s and
    // 20 s give 20; 500 ms gives 0, raised to 1.
    const auto stall = std::min<std::chrono::milliseconds>(request_.requestTimeout,
                                                           options_.lowSpeedTime);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(stall.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (options_.certificateAuthorities) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.certificateAuthorities->c_str());
      // Clearing CAPATH leaves the given file as the only source of trusted authorities.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!options_.connectTo.empty()) {
      for (const auto& entry : options_.connectTo) {
        easy.connectTo = curl_slist_append(easy.connectTo, entry.c_str());
      }
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connectTo);
      // A mapped host is reached directly, never through a proxy of the environment.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
  }

  // Runs the hop to its end, reporting progress; a cancel wakes the wait at once.
  CURLcode transfer(CURLM* multi, CURL* h, const Hop& hop) {
    curl_multi_add_handle(multi, h);
    {
      std::lock_guard lock(state_->mutex);
      state_->multi = multi;
    }
    CURLcode code = CURLE_OK;
    for (bool running = true; running;) {
      int active = 0;
      const CURLMcode mc = curl_multi_perform(multi, &active);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          running = false;
        }
      }
      if (!running) break;
      if (state_->cancelled) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (state_->wantsProgress) {
        curl_off_t total = 0;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        reportProgress(*state_, state_, hop.written,
                       total > 0 ? static_cast<std::uint64_t>(total) : 0);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
      std::lock_guard lock(state_->mutex);
      // Cleared under the lock before the handle is removed, so a later cancel() no longer touches
      // this multi handle.
      state_->multi = nullptr;
    }
    curl_multi_remove_handle(multi, h);
    return code;
  }

  // The hop's failure, or its status and where it points next.
  HopResult outcome(const CurlEasy& easy, const Hop& hop, CURLcode code, const std::string& url) {
    if (state_->cancelled) throw DownloadError(DownloadFailure::cancelled, "cancelled");
    if (hop.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      throw DownloadError(DownloadFailure::tooLarge, "body above the bound");
    }
    if (hop.writeErrno) throw DownloadError(DownloadFailure::file, std::strerror(hop.writeErrno));
    // libcurl's own account ("SSL certificate problem: self-signed certificate") says more than
    // the code's fixed text, which is the same for every certificate failure.
    const std::string detail = easy.error[0] != '\0' ? easy.error : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) throw DownloadError(DownloadFailure::timedOut, detail);
    if (code != CURLE_OK) throw DownloadError(DownloadFailure::transport, detail);

    CURL* h = easy.handle;
    HopResult result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    result.url = effective ? effective : url;
    char* location = nullptr;
    // A Location header is taken as a redirect only on 3xx statuses.
    if (result.status >= 300 && result.status < 400 &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      result.redirect = location;
    }
    // The final report gives the written size as the total, so a listener ends at 100 % even when
    // no length was announced.
    if (state_->wantsProgress) reportProgress(*state_, state_, hop.written, hop.written);
    return result;
  }

  std::shared_ptr<HttpsTransfer::State> state_;
  DownloadRequest request_;
  HttpsClientOptions options_;
};

}  // namespace

HttpsClient::HttpsClient(MainQueue& queue, HttpsClientOptions options)
    : queue_(queue), options_(std::move(options)) {
  initialiseCurl();
}

// The callbacks are cleared first so that results posted during shutdown deliver nothing; every
// worker is cancelled before any join, so the joins only wait for the hops to wind down.
HttpsClient::~HttpsClient() {
  for (auto& worker : workers_) {
    worker.state->done = nullptr;
    worker.state->progress = nullptr;
    HttpsTransfer(worker.state).cancel();
  }
  for (auto& worker : workers_) worker.thread.join();
}

// Joins and drops only the threads that have finished; the rest keep running.
void HttpsClient::reapFinished() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.state->finished) return false;
    worker.thread.join();
    return true;
  });
}

// Finished workers are reaped here, so worker threads do not pile up while the client lives.
std::shared_ptr<HttpsTransfer> HttpsClient::start(DownloadRequest request,
                                                  std::function<void(DownloadResult)> done) {
  reapFinished();
  auto state = std::make_shared<HttpsTransfer::State>();
  state->queue = &queue_;
  state->done = std::move(done);
  state->progress = request.progress;
  // The worker only learns whether a listener exists; the callback itself is called only from the
  // main queue.
  state->wantsProgress = static_cast<bool>(request.progress);
  // The progress callback stays on the main thread: the runner only learns whether there is one.
  request.progress = nullptr;
  std::thread thread([state, request = std::move(request), options = options_]() mutable {
    // Held through a shared pointer so that the posted lambda stays copyable while the result,
    // with its open file, is moved out when it is delivered.
    auto outcome = std::make_shared<std::optional<DownloadResult>>();
    try {
      outcome->emplace(Runner(state, std::move(request), std::move(options)).run());
    } catch (const DownloadError& error) {
      outcome->emplace(error);
    } catch (const std::exception& error) {
      outcome->emplace(DownloadError(DownloadFailure::transport, error.what()));
    }
    MainQueue& queue = *state->queue;
    queue.post([state, outcome] {
      // exchange makes delivery happen at most once and leaves nothing to call if the transfer was
      // detached.
      if (auto deliver = std::exchange(state->done, nullptr)) deliver(std::move(**outcome));
      state->progress = nullptr;
    });
    state->finished = true;
  });
  workers_.push_back(Worker{state, std::move(thread)});
  // The handle shares the same State, so cancel() and detach() act on the running worker.
  return std::shared_ptr<HttpsTransfer>(new HttpsTransfer(state));
}

}  // namespace velmira
