#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "cli/build_version.h"
#include "cli/commands.h"
#include "config/config.h"
#include "steam/client.h"
#include "steam/compat_tools.h"
#include "steam/discovery.h"

namespace brisvane::cli {

namespace {

// One limit for the Steam page check and the server exchange together.
constexpr std::chrono::seconds kStatusLimit{15};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

} // namespace

Error status(Streams io) {
  TRY_ASSIGN(const config::Config configuration, config::Load());
  io.out << fmt::format("Paired as     {} with {}\n", configuration.DeviceName,
                        configuration.Server);
  io.out << fmt::format("Installs to   {}\n", configuration.InstallRoot);

  const Context context = Context::Background().WithTimeout(kStatusLimit);
  std::optional<std::vector<std::string>> compatTools;
  if (auto steamRoot = steam::FindRoot(); !steamRoot) {
    io.out << fmt::format("Steam         {}\n", steamRoot.error().Message());
  } else {
    io.out << fmt::format("Steam         {}\n", steamRoot->string());
    compatTools = steam::CompatTools(*steamRoot);
    if (!steam::DebuggingEnabled(*steamRoot)) {
      io.out << "              not set up to be driven; run: brisvane-companion setup\n";
    } else if (Error error = steam::NewClient().Ready(context)) {
      io.out << fmt::format("              not reachable ({})\n", error.Message())
             << "              is it running, and was it restarted after setup?\n";
    } else {
      io.out << "              running and reachable\n";
    }
    io.out << fmt::format("Proton builds {}\n", joined(*compatTools));
  }

  TRY_ASSIGN(api::Client client, api::Client::New(configuration.Server, configuration.Token));
  client.Version = std::string(BuildVersion());
  if (Error error = client.Info(context, compatTools)) return Wrap("server", error);
  io.out << "Server        reachable, and this device is paired\n";
  return Error();
}

} // namespace brisvane::cli
