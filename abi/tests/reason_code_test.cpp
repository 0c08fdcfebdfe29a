/*
 * Checks the table of reason codes and the text made from a refusal. Codes are walked by number,
 * so they must fill 0 to REASON_CODE_COUNT - 1 without gaps. A wire text must be unique and start
 * with a known area, and camel_case derives the expected debug name from it, with one exception.
 * The refusal cases then check which optional parts reach the text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "vossik/abi/reason_code.hpp"
#include "vossik/abi/refusal.hpp"

namespace vossik::abi {
namespace {

// A dot or underscore is dropped and makes the next character a capital:
// "host.package_quarantined" becomes "HostPackageQuarantined".
std::string camel_case(std::string_view wire) {
  std::string out;
  bool upper = true;
  for (char c : wire) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

TEST(ReasonCode, EveryCodeHasItsOwnWireTextAndACamelCaseDebugName) {
  std::set<std::string_view> wires;
  for (std::size_t n = 0; n < REASON_CODE_COUNT; ++n) {
    const auto code = static_cast<ReasonCode>(n);
    const std::string_view wire = reason_code_str(code);
    // insert reports false for a text already seen. The set holds views, so the text behind them
    // must outlive the loop step.
    EXPECT_TRUE(wires.insert(wire).second) << wire;
    const std::string_view area = wire.substr(0, wire.find('.'));
    EXPECT_TRUE(area == "abi" || area == "fact" || area == "package" || area == "manifest" ||
                area == "extractor" || area == "grammar" || area == "host")
        << wire;
    // Code 30 is left out of the rule. kGuestAbiViolation, checked below, has the wire text
    // "extractor.abi_violation", for which camel_case would give "ExtractorAbiViolation" and not
    // "GuestAbiViolation".
    if (n != 30) {
      EXPECT_EQ(reason_code_debug_name(code), camel_case(wire)) << wire;
    }
  }
  EXPECT_EQ(wires.size(), 57u);
  EXPECT_EQ(reason_code_str(ReasonCode::kAbiVersionUnsupported), "abi.version_unsupported");
  EXPECT_EQ(reason_code_str(ReasonCode::kGuestAbiViolation), "extractor.abi_violation");
  EXPECT_EQ(reason_code_debug_name(ReasonCode::kGuestAbiViolation), "GuestAbiViolation");
  EXPECT_EQ(reason_code_str(ReasonCode::kHostPackageQuarantined), "host.package_quarantined");
  // Fixed numbers inside the range catch codes that change places, which the count and the
  // uniqueness check would miss.
  EXPECT_EQ(reason_code_str(static_cast<ReasonCode>(33)), "grammar.kind_table_mismatch");
  EXPECT_EQ(reason_code_str(static_cast<ReasonCode>(50)), "fact.rel_qualifier_unknown");
}

TEST(Refusal, TextShowsTheLimitOnlyWithBothNumbers) {
  struct Case {
    Refusal refusal;
    const char* text;
  };
  // The fields are reason, limit, limit value, observed and witness. In the last case the witness
  // is present but empty, so " at " appears with nothing after it.
  const Case cases[] = {
      {{ReasonCode::kPackageTooLarge, "MAX_LANGUAGES", 16, 17, std::nullopt},
       "package.too_large (MAX_LANGUAGES = 16, observed 17)"},
      {{ReasonCode::kManifestInvalidValue, "max_refs", 500000, 600000, "max_refs"},
       "manifest.invalid_value (max_refs = 500000, observed 600000) at max_refs"},
      {{ReasonCode::kPackageEntryMissing, std::nullopt, std::nullopt, std::nullopt, "plugin.toml"},
       "package.entry_missing at plugin.toml"},
      {{ReasonCode::kManifestMalformed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "manifest.malformed"},
      // A limit with one number shows no parenthesis.
      {{ReasonCode::kHostMemoryCeilingExceeded, "MEMORY_CEILING_BYTES", 1024, std::nullopt,
        std::nullopt},
       "host.memory_ceiling_exceeded"},
      {{ReasonCode::kPackagePathUnsafe, std::nullopt, std::nullopt, std::nullopt, ""},
       "package.path_unsafe at "},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.refusal), c.text);
}

}  // namespace
}  // namespace vossik::abi
