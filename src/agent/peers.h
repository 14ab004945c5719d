// The program's two real peers as the agent sees them: the server client and
// Steam's page driver behind the agent's Server and Steam interfaces.
#pragma once

#include "agent/agent.h"
#include "api/client.h"
#include "steam/client.h"

namespace brisvane::agent {

// Borrows `client`, which must outlive it.
class ServerPeer : public Server {
public:
  explicit ServerPeer(api::Client& client) : client_(client) {}

  Error Download(const Context& context, const std::string& address,
                 const std::filesystem::path& destination, std::int64_t expectedSize,
                 const Progress& progress, const DownloadHook& hook) override;
  Fetched Fetch(const Context& context, const std::string& address) override;
  Error Info(const Context& context,
             const std::optional<std::vector<std::string>>& compatTools) override;
  Result<std::vector<api::Job>> Jobs(const Context& context,
                                     std::chrono::nanoseconds wait) override;
  Error Report(const Context& context, const std::string& installId,
               const api::Report& report) override;

private:
  api::Client& client_;
};

// Borrows `client`, which must outlive it.
class SteamPeer : public Steam {
public:
  explicit SteamPeer(steam::Client& client) : client_(client) {}

  Result<std::uint32_t> AddShortcut(const Context& context, const std::string& name,
                                    const std::string& executable, const std::string& startDir,
                                    const std::string& launchOptions) override;
  Error Ready(const Context& context) override;
  Error RemoveShortcut(const Context& context, std::uint32_t appId) override;
  Error SetArtwork(const Context& context, std::uint32_t appId, std::string_view image,
                   const std::string& format, int slot) override;
  Error SetShortcutLaunchOptions(const Context& context, std::uint32_t appId,
                                 const std::string& launchOptions) override;
  Error SetShortcutName(const Context& context, std::uint32_t appId,
                        const std::string& name) override;
  Error SpecifyCompatTool(const Context& context, std::uint32_t appId,
                          const std::string& toolName) override;

private:
  steam::Client& client_;
};

} // namespace brisvane::agent
