#include "agent/peers.h"

namespace brisvane::agent {

Error ServerPeer::Download(const Context& context, const std::string& address,
                           const std::filesystem::path& destination, std::int64_t expectedSize,
                           const Progress& progress, const DownloadHook& hook) {
  return client_.Download(context, address, destination, expectedSize, progress, hook);
}

Fetched ServerPeer::Fetch(const Context& context, const std::string& address) {
  return client_.Fetch(context, address);
}

Error ServerPeer::Info(const Context& context,
                       const std::optional<std::vector<std::string>>& compatTools) {
  return client_.Info(context, compatTools);
}

Result<std::vector<api::Job>> ServerPeer::Jobs(const Context& context,
                                               std::chrono::nanoseconds wait) {
  return client_.Jobs(context, wait);
}

Error ServerPeer::Report(const Context& context, const std::string& installId,
                         const api::Report& report) {
  return client_.Report(context, installId, report);
}

Result<std::uint32_t> SteamPeer::AddShortcut(const Context& context, const std::string& name,
                                             const std::string& executable,
                                             const std::string& startDir,
                                             const std::string& launchOptions) {
  return client_.AddShortcut(context, name, executable, startDir, launchOptions);
}

Error SteamPeer::Ready(const Context& context) { return client_.Ready(context); }

Error SteamPeer::RemoveShortcut(const Context& context, std::uint32_t appId) {
  return client_.RemoveShortcut(context, appId);
}

Error SteamPeer::SetArtwork(const Context& context, std::uint32_t appId, std::string_view image,
                            const std::string& format, int slot) {
  return client_.SetArtwork(context, appId, image, format, slot);
}

Error SteamPeer::SetShortcutLaunchOptions(const Context& context, std::uint32_t appId,
                                          const std::string& launchOptions) {
  return client_.SetShortcutLaunchOptions(context, appId, launchOptions);
}

Error SteamPeer::SetShortcutName(const Context& context, std::uint32_t appId,
                                 const std::string& name) {
  return client_.SetShortcutName(context, appId, name);
}

Error SteamPeer::SpecifyCompatTool(const Context& context, std::uint32_t appId,
                                   const std::string& toolName) {
  return client_.SpecifyCompatTool(context, appId, toolName);
}

} // namespace brisvane::agent
