// A daemon on loopback that answers each method from a script, for the
// `RpcIndex` tests: what each operation sends and how it reads each answer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client_test_support.hpp"
#include "rpc_index/rpc_index_internal.hpp"

namespace vossik::daemon {

using namespace testing;

// A daemon answering each method from `answers` (the result's JSON text, or
// "!unknown" / "!busy" for an error reply), counting the requests per method.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string tag) : root_(make_scratch_dir(tag)) {
    server_ = std::make_unique<ScriptedServer>(stats_then(root_, [this](const Json& request) {
      const std::string method = request.value("method", "");
      std::string answer;
      {
        std::lock_guard lock(mu_);
        ++asked_[method];
        params_[method] = request.contains("params") ? request["params"].dump() : "";
        auto it = answers_.find(method);
        answer = it == answers_.end() ? "!unknown" : it->second;
      }
      if (delay_) std::this_thread::sleep_for(*delay_);
      const std::string id = std::to_string(request["id"].get<std::uint64_t>());
      if (answer == "!unknown")
        return ScriptedServer::Answer{"{\"id\":" + id + R"(,"error":{"code":-32601,"message":"unknown method: )" +
                                      method + "\"}}"};
      if (answer == "!busy")
        return ScriptedServer::Answer{"{\"id\":" + id + R"(,"error":{"code":-1,"message":"index busy"}})"};
      return ScriptedServer::Answer{"{\"id\":" + id + ",\"result\":" + answer + "}"};
    }));
    write_registration(root_, 1, server_->port());
    auto client = DaemonClient::connect({root_, std::nullopt, root_ / "db"});
    if (!client.ok()) std::abort();
    index_ = std::make_shared<RpcIndex>(std::shared_ptr<DaemonClient>(std::move(client).value()), root_);
  }
  ~ScriptedDaemon() {
    server_->stop();
    fs::remove_all(root_);
  }

  void answer(const std::string& method, std::string result) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(result);
  }
  int asked(const std::string& method) {
    std::lock_guard lock(mu_);
    return asked_[method];
  }
  // The parameters of the last request of `method`, as sent.
  std::string params(const std::string& method) {
    std::lock_guard lock(mu_);
    return params_[method];
  }
  void slow(std::chrono::milliseconds d) { delay_ = d; }
  void stop() { server_->stop(); }
  RpcIndex& index() { return *index_; }
  const fs::path& root() const { return root_; }

 private:
  ScriptedDaemonsTrusted trusted_;
  fs::path root_;
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<RpcIndex> index_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::string> params_;
  std::optional<std::chrono::milliseconds> delay_;
};

}  // namespace vossik::daemon
