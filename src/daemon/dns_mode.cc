// The DNS mode a request works with: the configured one, or for "auto" the
// one that fits whoever manages the host's resolv.conf at that moment.
#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"
#include "daemon/server.h"
#include "netops/mode.h"

namespace talvoro::daemon {

using base::Result;

namespace {

// Whether `path` names something inside `dir` (both absolute and clean).
bool within(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

// The path with its links resolved where it exists, else cleaned as written.
std::string resolvedOrClean(const std::string& path) {
  auto real = base::RealPath(path);
  return real.ok() ? *real : base::CleanPath(path);
}

}  // namespace

std::string dnsModeChoice::describe() const { return reason.empty() ? mode : fmt::format("{} ({})", mode, reason); }

Result<std::string> defaultResolvConfLinkInto(const std::string& path, const std::string& dir) {
  auto st = base::Lstat(path);
  if (!st.ok()) {
    if (base::Is(st.error(), base::Code::kNotFound)) return std::string();
    return st.error();
  }
  if (!S_ISLNK(st->st_mode)) return std::string();
  TRY_ASSIGN(std::string text, base::ReadLink(path));
  // A stub the service has not written yet still marks the file as its own;
  // whether the service is there is asked separately.
  std::string target = base::JoinPath(text.starts_with('/') ? "/" : base::DirName(path), text);
  if (auto real = base::RealPath(path); real.ok()) target = *real;
  if (!within(target, resolvedOrClean(dir))) return std::string();
  return target;
}

bool defaultResolvedAnswers(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kResolvedAnswerTimeout);
  auto run = base::RunCapture(bounded, {"resolvectl", "status"});
  return run.ok() && run->state.Success();
}

Result<dnsModeChoice> Server::effectiveDNSMode(const base::Context& ctx) {
  TRY_ASSIGN(std::string mode, netops::ParseDNSMode(opts.DNSMode));
  if (mode != netops::kDNSModeAuto) return dnsModeChoice{mode, ""};

  auto linkInto = resolvConfLinkInto ? resolvConfLinkInto : defaultResolvConfLinkInto;
  auto linked = linkInto(resolvConfPath, resolvedRuntimeDir);
  if (!linked.ok()) return base::Wrap(linked.error(), "dns_mode auto");
  const std::string resolvconf(netops::kDNSModeResolvConf);
  if (linked->empty()) {
    return dnsModeChoice{resolvconf, fmt::format("auto: {} is not managed by systemd-resolved", resolvConfPath)};
  }
  auto answers = resolvedAnswers ? resolvedAnswers : defaultResolvedAnswers;
  if (!answers(ctx)) {
    // A request that ended while asking learnt nothing about the service.
    TRY(ctx.Err());
    return dnsModeChoice{
        resolvconf, fmt::format("auto: {} links to {} but systemd-resolved does not answer", resolvConfPath, *linked)};
  }
  return dnsModeChoice{std::string(netops::kDNSModeResolvectl),
                       fmt::format("auto: {} links to {} and systemd-resolved answers", resolvConfPath, *linked)};
}

}  // namespace talvoro::daemon
