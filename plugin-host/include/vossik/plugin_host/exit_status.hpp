// The worker program's exit statuses; the supervisor judges a worker that
// ends without an envelope by them.
#pragma once

namespace vossik::plugin_host {

inline constexpr int EXIT_OK = 0;
// Input or output that is not the module's fault: IN unreadable, OUT not
// written.
inline constexpr int EXIT_IO = 1;
inline constexpr int EXIT_USAGE = 2;
// The precompiled module is missing its section, names another engine or
// breaks the guest contract.
inline constexpr int EXIT_MODULE_UNAVAILABLE = 21;
// The grammar cannot be read, lacks its entry point or speaks an ABI outside
// the accepted range.
inline constexpr int EXIT_GRAMMAR_MALFORMED = 22;
// `--precompile` refused the module itself.
inline constexpr int EXIT_MODULE_REFUSED = 23;
// The extractor was built against another kind table than the grammar's.
inline constexpr int EXIT_KIND_TABLE_MISMATCH = 24;

}  // namespace vossik::plugin_host
