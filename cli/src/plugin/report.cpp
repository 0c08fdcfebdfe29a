// The shared report form of the `vossik plugin` commands.
#include "plugin/report_internal.hpp"

#include "vossik/core/fetch.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::plugin {

std::string labelled(std::string_view label, std::string_view value) { return package::report_line(label, value); }

void print_labelled(std::ostream& out, std::string_view label, std::string_view value) {
  out << labelled(label, value) << '\n';
}

void print_continued(std::ostream& out, std::string_view value) {
  // The indent equals the label column, so the value lines up under a labelled value whose label
  // fits in 20 columns.
  out << std::string(LABEL_COLUMNS, ' ') << value << '\n';
}

std::string stability_line() { return labelled("abi_stability", ABI_STABILITY_STATEMENT) + "\n"; }

std::string shown(std::string_view package_text) { return core::sanitize_printable(package_text); }

// The refusal text can quote bytes of a package, so it goes through shown() like any other package
// text.
std::string shown_refusal(const abi::Refusal& refusal) { return shown(abi::refusal_text(refusal)); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes in front of each item but the first, so the result has none at either
    // end: "a" and "b" with ", " give "a, b". An empty list gives an empty string, which
    // join_or_none replaces.
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string join_or_none(const std::vector<std::string>& items, std::string_view separator) {
  return items.empty() ? std::string("(none)") : join(items, separator);
}

std::string path_display_string(const std::filesystem::path& path) { return path.string(); }

std::string quoted_text(std::string_view text) { return package::quote_string(text); }

bool is_sha256_identity(std::string_view text) {
  // 71 is the 7 characters of "sha256:" plus 64 digits. With the length settled here, the loop
  // below sees exactly 64 characters. Upper-case hex fails the test.
  if (text.size() != 71 || text.substr(0, 7) != "sha256:") return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error not_an_install_identity(std::string_view text) {
  return Error("`" + std::string(text) + "` is not an install identity; expected `sha256:<64 lowercase hex>`");
}

}  // namespace vossik::cli::plugin
