// URL checks, staged package downloads and the operator's texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "vossik/core/fetch.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsignedPackageHint =
    "if the publisher ships a `.qars`, put it beside the `.qar` and re-run `vossik plugin install "
    "<file.qar> --sha256 <digest>` \xE2\x80\x94 the BYTES do not change, so the digest and any "
    "recorded conformance verdict both survive. Otherwise sign it yourself: `vossik plugin key "
    "generate <keyfile>`, `vossik plugin sign <file.qar> --key <keyfile>`, `vossik plugin trust add "
    "<keyfile>.pub --fingerprint <fp> --name <label>`";

FetchError error_of(std::string_view what, std::string_view url, FetchFailure failure) {
  return FetchError{std::string(what), std::string(url), std::move(failure)};
}

// Picks the local file name from the last path segment of the URL, without query or fragment. A
// segment "tool-1.2.qar?x=1" gives "tool-1.2.qar". The slash is searched first, so
// "tool.qar?p=a/b" yields "b", which lacks the suffix and becomes "package.qar".
std::string package_file_name(std::string_view source) {
  std::string_view segment = source;
  if (const auto slash = segment.rfind('/'); slash != std::string_view::npos) segment = segment.substr(slash + 1);
  if (const auto cut = segment.find_first_of("?#"); cut != std::string_view::npos) segment = segment.substr(0, cut);
  // The length test must stay ahead of the suffix test, since size() - 4 would wrap around for a
  // shorter segment and substr would throw. A leading dot is refused, so a bare ".qar" also gets
  // the fallback name.
  bool ok = !segment.empty() && segment.size() <= 128 && segment.size() >= 4 &&
            segment.substr(segment.size() - 4) == ".qar" && segment.front() != '.';
  for (char c : segment)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) ok = false;
  return ok ? std::string(segment) : std::string("package.qar");
}

}  // namespace

// Replaces each code point outside printable ASCII with one question mark, so line breaks and
// terminal escapes in foreign text cannot reach a log or message. A two-byte letter becomes a
// single mark.
std::string sanitize_printable(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::next_code_point(text, i);
    out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
  }
  return out;
}

bool is_http_url(std::string_view text) {
  if (text.size() < 7) return false;
  std::string head;
  std::size_t i = 0;
  for (int n = 0; n < 8 && i < text.size(); ++n) {
    const char32_t c = unicode::next_code_point(text, i);
    unicode::append_lowercase(head, c);
  }
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

// No value means the URL is accepted. The label only names the argument in the message, such as
// SOURCE or --signature-url.
std::optional<FetchFailure> check_fetch_url(std::string_view url, std::string_view label) {
  FetchFailure f;
  f.kind = FetchFailure::Kind::kInvalid;
  if (!is_http_url(url)) {
    f.message = fmt::format("{} must begin with `http://` or `https://`: {}", label, sanitize_printable(url));
    return f;
  }
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    // Refuses the space (0x20), control bytes, DEL (0x7f) and everything above ASCII. The first
    // offending byte is the one reported.
    if (b < 33 || b >= 127) {
      f.message = fmt::format(
          "{} contains a byte a URL may not carry on a command line (0x{:02x}): {}. Percent-encode it "
          "(and use the IDNA form of a non-ASCII host)",
          label, b, sanitize_printable(url));
      return f;
    }
  }
  return std::nullopt;
}

// Turns a failure into the text shown to the operator. Each kind uses only the fields that its
// producer fills in, so a new producer must set the fields its kind prints here.
std::string describe_fetch_error(const FetchError& e) {
  using Kind = FetchFailure::Kind;
  const FetchFailure& f = e.failure;
  std::string text;
  switch (f.kind) {
    case Kind::kInvalid: text = f.message; break;
    case Kind::kNoFetcher:
      text = fmt::format(
          "fetching the {0} from {1} needs `{2}` on your PATH, and it is not there: {3}. The transport "
          "is delegated on purpose \xE2\x80\x94 it is trusted for nothing, because the detached "
          "signature decides the publisher and `--sha256` decides the bytes. Fetch {1} and {1}.{4} "
          "with whatever tool you do have, put them beside each other, and run `vossik plugin add "
          "<file>.{5} --sha256 <the same digest>`: that is the same two checks over the same bytes",
          e.what, e.url, "curl", f.message, "qars", "qar");
      break;
    case Kind::kStatus:
      text = fmt::format("the {} at {} answered HTTP {}, not 200. NOTHING was fetched", e.what, e.url, f.status);
      break;
    case Kind::kUnreachable:
      text = fmt::format("the {} at {} could not be reached: {}", e.what, e.url, f.message);
      break;
    case Kind::kTruncated:
      text = fmt::format(
          "the {} at {} ended EARLY \xE2\x80\x94 the body was shorter than the length the server "
          "declared. A partial download is not a package; nothing was staged",
          e.what, e.url);
      break;
    // The observed size is missing when curl itself stopped over the size, and the text then says
    // "more" in place of a number.
    case Kind::kTooLarge:
      text = fmt::format(
          "the {} at {} is LARGER than {} bytes ({}), which is the most this build can read; "
          "whatever is at that URL, it is not a file this command could install",
          e.what, e.url, f.limit, f.observed ? fmt::format("{} bytes", *f.observed) : std::string("more"));
      break;
    // The 5 repeats the --max-redirs value given to curl; change both together.
    case Kind::kTooManyRedirects:
      text = fmt::format(
          "the {} at {} redirected more than {} times. A chain that long is a server that cannot "
          "decide, not a file that moved",
          e.what, e.url, 5);
      break;
    // The 30 and 900 repeat curl's --connect-timeout and --max-time values and must change with
    // them.
    case Kind::kTimeout:
      text = fmt::format("the {} at {} timed out ({}s to connect, {}s for the transfer)", e.what, e.url, 30, 900);
      break;
    case Kind::kTls:
      text = fmt::format("the {} at {} could not establish TLS: {}", e.what, e.url, f.message);
      break;
    case Kind::kOther:
      text = fmt::format("fetching the {} from {} failed: `{}` exited {}{}", e.what, e.url, "curl", f.code,
                         f.message.empty() ? std::string() : " \xE2\x80\x94 " + f.message);
      break;
  }
  // Matches the literal that fetch_package passes for its second download, so renaming it there
  // would silently drop this advice. The advice is added whatever the kind of failure.
  if (e.what == "signature")
    text += fmt::format(
        ". A package without its detached signature cannot be installed and there is no flag that "
        "accepts one \xE2\x80\x94 {}, or point at it with `--signature-url`",
        kUnsignedPackageHint);
  return text;
}

std::string fetch_report_line(std::string_view label, std::string_view url, const DownloadReport& report) {
  std::string line = fmt::format("{:<20}{} ({} bytes)", label, url, report.bytes);
  // The final URL comes from curl's output and thus partly from the server, which is why it is
  // sanitized. The requested URL is printed as given.
  if (report.redirects > 0)
    line += fmt::format(", {} redirect(s) to {}", report.redirects, sanitize_printable(report.effective_url));
  return line;
}

// Goes to stderr, so progress lines do not mix with a command's output on stdout.
void report_fetch(std::string_view label, std::string_view url, const DownloadReport& report) {
  const std::string line = fetch_report_line(label, url, report) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Downloads to a path of the caller's choosing and returns the byte count. The URL check runs
// first, so a refused URL never starts curl.
Result<std::uint64_t, FetchError> fetch_to_file_capped(std::string_view url, const fs::path& output,
                                                      std::uint64_t cap) {
  if (auto refused = check_fetch_url(url, "URL")) return error_of("url", url, std::move(*refused));
  auto report = run_curl_download(url, output, cap);
  if (!report.ok()) return error_of("url", url, std::move(report).error());
  return report.value().bytes;
}

// Names the directory from the prefix, process id and clock in nanoseconds. The caller owns the
// result and must remove it.
Result<fs::path> create_private_temp_dir(std::string_view prefix) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as 0, which keeps a minus sign out of the name.
  const long long ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const fs::path dir = platform::temp_directory() / fmt::format("{}{}-{}", prefix, ::getpid(), ns);
  // mkdir fails if the name already exists, even as a symbolic link, so a directory made by
  // someone else is never adopted. Mode 0700 keeps other users out.
  if (::mkdir(dir.c_str(), 0700) != 0) return Error::from_errno(dir.string(), errno);
  return dir;
}

FetchedPackage::FetchedPackage(FetchedPackage&& other) noexcept
    : dir_(std::move(other.dir_)),
      package_file_(std::move(other.package_file_)),
      on_signal_(std::move(other.on_signal_)) {
  // A moved-from path has no guaranteed value, so it is cleared explicitly. Without this the old
  // object's destructor could delete the directory that the new one now owns.
  other.dir_.clear();
}

// Removes the staging directory with all its contents, unless ownership has moved away. Errors are
// ignored because a destructor has no way to report them.
FetchedPackage::~FetchedPackage() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Fetches a package and its detached signature into one fresh directory, owned by the returned
// object. Nothing here verifies the digest or the signature; that is left to the caller.
Result<FetchedPackage, FetchError> fetch_package(std::string_view source,
                                                 const std::optional<std::string>& signature_url) {
  // Both URLs are checked before anything is created or downloaded, so a bad signature URL does
  // not cost a package download.
  if (auto refused = check_fetch_url(source, "SOURCE")) return error_of("package", source, std::move(*refused));
  std::string sig_url;
  if (signature_url) {
    if (auto refused = check_fetch_url(*signature_url, "--signature-url"))
      return error_of("signature", *signature_url, std::move(*refused));
    sig_url = *signature_url;
  } else {
    // By default the signature sits beside the package: "a.qar" gives "a.qars". Adding a plain
    // letter to an accepted URL cannot make it invalid, so it is not checked again.
    sig_url = std::string(source) + "s";
  }
  auto dir = create_private_temp_dir("vossik-fetch-");
  if (!dir.ok()) {
    FetchFailure f;
    f.kind = FetchFailure::Kind::kInvalid;
    f.message = fmt::format("staging the download in {} failed: {}", dir.error().message(), dir.error().root_cause());
    return error_of("package", source, std::move(f));
  }
  // From here on staged owns the directory, and every early return below deletes it along with any
  // partial download.
  FetchedPackage staged(dir.value(), dir.value() / package_file_name(source));
  auto package = run_curl_download(source, staged.package_file(), MAX_PACKAGE_BYTES);
  if (!package.ok()) return error_of("package", source, std::move(package).error());
  report_fetch("fetched", source, package.value());
  auto signature = run_curl_download(sig_url, staged.signature_file(), MAX_SIGNATURE_FETCH_BYTES);
  if (!signature.ok()) return error_of("signature", sig_url, std::move(signature).error());
  report_fetch("signature", sig_url, signature.value());
  return staged;
}

}  // namespace vossik::core
