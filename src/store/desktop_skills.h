// Skill packages straight from a public GitHub repository: the page names owner, repository and
// ref; the store checks them, downloads the repository's ZIP archive from GitHub's archive host
// over HTTPS, checks what came back, and answers {"base64": archive}. One download at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/desktop_components.h"
#include "common/main_queue.h"
#include "common/task.h"
#include "download/https_client.h"

namespace velmira {

// The fixed host of GitHub's public archive downloads.
inline constexpr std::string_view kGitHubArchiveHost = "codeload.github.com";
inline constexpr std::uint64_t kMaximumSkillArchiveBytes = 64ull * 1024 * 1024;

namespace SkillMessage {
inline constexpr std::string_view Busy = "已有 Skill 仓库正在下载，请等待完成。";
inline constexpr std::string_view InvalidRepository = "GitHub 仓库地址无效。";
inline constexpr std::string_view InvalidSource = "GitHub 仓库下载来源无效。";
inline constexpr std::string_view NotFound =
    "找不到可公开访问的 GitHub 仓库；私有仓库可上传 Skill 文件或 ZIP。";
inline constexpr std::string_view Incomplete = "仓库压缩包未能完整下载。";
inline constexpr std::string_view TooLarge = "仓库压缩包超过 64 MB，请上传单个 Skill ZIP。";
inline constexpr std::string_view NotAnArchive = "GitHub 没有返回有效的仓库压缩包。";
}  // namespace SkillMessage

// One archive download, started once and finished once.
class GitHubArchiveDownload : public std::enable_shared_from_this<GitHubArchiveDownload> {
 public:
  GitHubArchiveDownload(MainQueue& queue, HttpsClient& client, std::string url);
  ~GitHubArchiveDownload();

  // Downloads and checks the archive; answers its bytes or throws DesktopError (a file the
  // system cannot read passes through as std::system_error).
  Task<std::string> start();
  // Delivers the first result to the waiting caller; later ones are ignored.
  void finish(std::exception_ptr error, std::string bytes = {});
  // Ends the transfer; the caller then fails with the incomplete-download message.
  void cancel();
  bool hasSession() const { return session_ != nullptr; }

  // The redirect rule: only to "https" on exactly the archive host.
  static bool mayFollow(const std::string& next);

 private:
  void received(DownloadResult result);

  MainQueue& queue_;
  HttpsClient& client_;
  const std::string url_;
  std::shared_ptr<HttpsTransfer> session_;
  std::optional<OneShot<std::string>> continuation_;
  bool cancelled_ = false;
};

class DesktopSkills final : public SkillDownloads {
 public:
  DesktopSkills(MainQueue& queue, HttpsClient& client);

  // {"owner", "repo", "ref"} → {"base64": archive}. Throws DesktopError.
  Task<nlohmann::json> download(nlohmann::json request) override;
  void cancel() override;
  bool isDownloading() const override { return active_ != nullptr; }

  // The archive URL for a repository and ref; throws the invalid-repository TypeMismatchError.
  static std::string archiveURL(const std::string& owner, const std::string& repo,
                                const std::string& ref);

 private:
  MainQueue& queue_;
  HttpsClient& client_;
  std::shared_ptr<GitHubArchiveDownload> active_;
};

}  // namespace velmira
