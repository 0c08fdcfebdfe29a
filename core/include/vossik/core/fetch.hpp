// Downloads over HTTP(S) by the external `curl` program into private
// staging files, under byte caps, a redirect limit and time limits. The
// transport is trusted for nothing: what is fetched is used only after its
// signature and pinned digest are checked by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"
#include "vossik/platform/removed_on_signal.hpp"

namespace vossik::core {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 268435456;  // 256 MiB
inline constexpr std::uint64_t MAX_SIGNATURE_FETCH_BYTES = 784;
inline constexpr std::uint64_t MAX_CATALOG_BYTES = 10485760;  // 10 MiB

struct DownloadReport {
  std::string effective_url;
  std::uint64_t bytes = 0;
  std::uint32_t redirects = 0;
};

struct FetchFailure {
  enum class Kind { kInvalid, kNoFetcher, kStatus, kUnreachable, kTruncated, kTooLarge,
                    kTooManyRedirects, kTimeout, kTls, kOther };
  Kind kind = Kind::kOther;
  std::string message;  // Invalid, NoFetcher, Unreachable, Tls, Other
  std::uint32_t status = 0;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> observed;
  int code = 0;
};

struct FetchError {
  std::string what;  // "package", "signature" or "url"
  std::string url;
  FetchFailure failure;
};

// Every character outside printable ASCII becomes one "?".
std::string sanitize_printable(std::string_view text);
// Begins with "http://" or "https://", letters in any case.
bool is_http_url(std::string_view text);
// An http(s) URL with no byte below 33 or above 126; else `Invalid` under
// `label` ("SOURCE", "--signature-url", "URL").
std::optional<FetchFailure> check_fetch_url(std::string_view url, std::string_view label);

// Runs curl once (its configuration files ignored, no URL globbing, no
// redirect from https to http) and watches the output file: a body that
// grows past `cap` is stopped there and its file removed.
Result<DownloadReport, FetchFailure> run_curl_download(std::string_view url,
                                                       const std::filesystem::path& output,
                                                       std::uint64_t cap);

std::string describe_fetch_error(const FetchError& error);

// "{label padded to 20}{url} ({bytes} bytes)[, {n} redirect(s) to {final}]".
std::string fetch_report_line(std::string_view label, std::string_view url, const DownloadReport& report);
void report_fetch(std::string_view label, std::string_view url, const DownloadReport& report);

Result<std::uint64_t, FetchError> fetch_to_file_capped(std::string_view url,
                                                      const std::filesystem::path& output,
                                                      std::uint64_t cap);

// A package and its signature (`<package>s`) staged in a private directory
// that goes away with this value.
class FetchedPackage {
 public:
  FetchedPackage(std::filesystem::path dir, std::filesystem::path package_file)
      : dir_(std::move(dir)), package_file_(std::move(package_file)), on_signal_(dir_) {}
  FetchedPackage(FetchedPackage&& other) noexcept;
  FetchedPackage& operator=(FetchedPackage&&) = delete;
  FetchedPackage(const FetchedPackage&) = delete;
  ~FetchedPackage();

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& package_file() const { return package_file_; }
  std::filesystem::path signature_file() const { return package_file_.string() + "s"; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path package_file_;
  platform::RemovedOnSignal on_signal_;  // a Ctrl-C at a prompt must not leave the download behind
};

Result<FetchedPackage, FetchError> fetch_package(std::string_view source,
                                                 const std::optional<std::string>& signature_url);

// A new 0700 directory `<temp>/<prefix><pid>-<ns>`, created here or not at
// all (an existing one is never reused).
Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix);

}  // namespace vossik::core
