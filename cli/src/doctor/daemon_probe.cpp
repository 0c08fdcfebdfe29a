/*
 * Asks the project's running daemon about the given paths and yields either its claims keyed by
 * path or a ProbeFallback whose text says why no usable answer came. Control descends through
 * early returns: the registration is judged first, then a single timed request is made, then the
 * answer's presence and scope are checked. Claims are therefore built only after all of those
 * checks have passed.
 */
#include <fmt/format.h>

#include "doctor/freshness_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::cli::doctor {

DaemonProbeOutcome ask_daemon_path_claims(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  // Nothing is sent before the registration's process is proved this
  // user's daemon of this root, listening on the recorded port: a
  // registration can come with the repository, naming any local listener.
  auto lookup = daemon::look_up_own_daemon(root);
  if (!lookup.ok()) return ProbeFallback{"the daemon registration cannot be used: " + lookup.error().one_line()};
  if (lookup->kind == daemon::DaemonLookup::Kind::None) return ProbeFallback{"no daemon is running for this project"};
  const daemon::Registration& registration = lookup->read.registration;
  // Tested before the Stale kind so that a vanished process gets its own message; a process that
  // is alive but not accepted falls to the next test, which quotes lookup->why.
  if (!daemon::registration_pid_alive(registration))
    return ProbeFallback{fmt::format("the daemon lockfile names pid {}, and that process is gone", registration.pid)};
  if (lookup->kind == daemon::DaemonLookup::Kind::Stale)
    return ProbeFallback{fmt::format("a stale or foreign registration names pid {} on port {} ({}); nothing was sent to it",
                                     registration.pid, registration.port, lookup->why)};

  std::optional<std::string> token = registration.token;
  // An empty token counts as no token at all.
  if (token && token->empty()) token.reset();
  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  auto answer = daemon::ask_path_claims_once(registration.port, token, paths, deadline);
  if (!answer.ok()) {
    // The clock decides the wording: once the deadline has passed, whatever error came back is
    // reported as a timeout.
    if (std::chrono::steady_clock::now() >= deadline)
      return ProbeFallback{fmt::format("the daemon did not answer `path_claims` within {}s", kProbeDeadline.count())};
    return ProbeFallback{"the daemon could not be asked: " + answer.error().one_line()};
  }
  if (!answer.value())
    return ProbeFallback{"the running daemon reported no extractor set (an older build, or one holding none)"};
  const daemon::PathClaims& claims = *answer.value();
  // An absent scope passes both this test and the next, so a daemon that does not report one is
  // still accepted; a reported scope must be "project".
  if (claims.package_scope && *claims.package_scope == "builtin_only")
    return ProbeFallback{
        "the running daemon answered over its compiled-in set without surveying this project's packages "
        "(package_scope=builtin_only)"};
  if (claims.package_scope && *claims.package_scope != "project")
    return ProbeFallback{fmt::format(
        "the running daemon reported a package scope this build does not know (package_scope={})", *claims.package_scope)};
  ProbeClaims out;
  for (const auto& claim : claims.claims) out.claims[claim.path] = DaemonClaim{claim.kind, claim.reason};
  out.lifecycle_state = claims.lifecycle_state;
  return out;
}

}  // namespace vossik::cli::doctor
