#include "agent/agent.h"
#include "agent/peers.h"
#include "api/client.h"
#include "base/signals.h"
#include "cli/build_version.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "steam/client.h"
#include "steam/compat_tools.h"
#include "steam/discovery.h"

namespace brisvane::cli {

namespace {

// The tools Steam has now, or no list at all when Steam is not found.
std::optional<std::vector<std::string>> installedCompatTools() {
  auto root = steam::FindRoot();
  if (!root) return std::nullopt;
  return steam::CompatTools(*root);
}

} // namespace

Error run(const Arguments& args, Streams io) {
  bool once = false;
  bool verbose = false;
  FlagSet flags("run");
  flags.Bool("once", &once, "handle what is waiting, then exit");
  flags.Bool("verbose", &verbose, "log more");
  TRY(flags.Parse(args, io.err));

  const Logger log = Logger::ToStandardError(verbose ? LogLevel::Debug : LogLevel::Info);
  TRY_ASSIGN(const config::Config configuration, config::Load());
  TRY_ASSIGN(api::Client server, api::Client::New(configuration.Server, configuration.Token));
  server.Version = std::string(BuildVersion());
  steam::Client steam = steam::NewClient();
  agent::ServerPeer serverPeer(server);
  agent::SteamPeer steamPeer(steam);

  agent::Agent worker;
  worker.Server = &serverPeer;
  worker.Steam = &steamPeer;
  worker.InstallRoot = configuration.InstallRoot;
  worker.Log = log;
  worker.CompatTools = installedCompatTools;

  TRY_ASSIGN(auto signals, SignalContext::Watch(Context::Background()));
  const Context& context = signals->context();
  if (once) {
    auto handled = worker.RunOnce(context);
    log.Info("handled waiting work", {{"jobs", handled ? *handled : 0}});
    signals.reset();
    return handled ? Error() : handled.error();
  }
  log.Info("brisvane-companion running", {{"version", BuildVersion()},
                                          {"server", configuration.Server},
                                          {"install_root", configuration.InstallRoot}});
  Error error = worker.Run(context);
  signals.reset();
  return error;
}

} // namespace brisvane::cli
