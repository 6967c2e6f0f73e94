// A runner for tests: records every command it is given and answers with a
// chosen failure, or with whatever a hook decides, instead of running it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netops/commands.h"

namespace talvoro::netops::testing {

// A command in one line: Cmd("ip", {"route", "del", "x"}, true).
inline Command Cmd(std::string name, std::vector<std::string> args = {}, bool optional = false) {
  return Command{.Name = std::move(name), .Args = std::move(args), .Optional = optional};
}

class RecordingRunner : public Runner {
 public:
  // Called for every command after it is recorded; its result is the run's.
  using Hook = std::function<base::Result<void>(const base::Context&, const Command&)>;

  base::Result<void> Run(const base::Context& ctx, const Command& command) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      ran_.push_back(command.String());
      contextLive_.push_back(!ctx.IsDone());
      deadlines_.push_back(ctx.Deadline());
      if (auto it = failures_.find(command.String()); it != failures_.end()) return it->second;
      hook = hook_;
    }
    if (hook) return hook(ctx, command);
    return base::Ok();
  }

  // Every run of the command with this text fails with `err`.
  void FailOn(const std::string& text, base::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(text, std::move(err));
  }
  void ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The text forms of the commands run so far, in order.
  std::vector<std::string> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // Whether each command's context was still live when it was run.
  std::vector<bool> ContextLive() const {
    std::lock_guard lock(mu_);
    return contextLive_;
  }
  std::vector<std::optional<base::Clock::time_point>> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  void ClearRecord() {
    std::lock_guard lock(mu_);
    ran_.clear();
    contextLive_.clear();
    deadlines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
  std::vector<bool> contextLive_;
  std::vector<std::optional<base::Clock::time_point>> deadlines_;
  std::map<std::string, base::Error> failures_;
  Hook hook_;
};

}  // namespace talvoro::netops::testing
