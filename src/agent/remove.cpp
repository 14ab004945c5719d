#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/game_folder.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/quote.h"
#include "extract/paths.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

Error Agent::remove(const Context& context, const Logger& log, const api::Job& job) {
  api::Report removing;
  removing.Status = api::kStatusRemoving;
  TRY(report(context, job.InstallID, Retry::UntilDelivered, removing));

  if (job.SteamAppID) {
    const auto appId = parseAppId(*job.SteamAppID);
    if (!appId) {
      return Error(
          fmt::format("the server sent an app id that is not one: {}", Quote(*job.SteamAppID)));
    }
    TRY(waitForSteam(context, log));
    if (Error error = Steam->RemoveShortcut(context, *appId)) {
      return Wrap("could not remove the game from Steam", error);
    }
  }

  if (job.InstallPath && !job.InstallPath->empty()) {
    const fs::path folder = CleanPath(*job.InstallPath);
    if (!inside(folder)) {
      return Error(fmt::format("refusing to delete {}: it is not inside {}", folder.string(),
                               InstallRoot.string()));
    }
    TRY_ASSIGN(const fs::path removable, removablePath(InstallRoot, folder));
    // Checked on the path as named and as reached through links alike.
    if (inPartialArea(folder) || inPartialArea(removable)) {
      return Error(fmt::format("refusing to delete {}: it is in {}, where unfinished downloads "
                               "are kept",
                               folder.string(), partialArea().string()));
    }
    TRY(RemoveAll(removable));
  }

  TRY_ASSIGN(const fs::path partial, partialDir(job.InstallID));
  TRY(RemoveAll(partial));

  api::Report removed;
  removed.Status = api::kStatusRemoved;
  return report(context, job.InstallID, Retry::UntilDelivered, removed);
}

void Agent::undo(const Context& context, std::uint32_t appId, const std::string& installPath,
                 const Logger& log, const api::Job& job) {
  auto removeShortcut = [&](std::uint32_t added) {
    if (Error error = Steam->RemoveShortcut(context, added)) {
      // The record stays, so that a later attempt can still remove it.
      log.Warn("could not remove the shortcut this install added",
               {{"app_id", added}, {"error", error}});
    } else {
      dropShortcutRecord(log, job.InstallID, added);
    }
  };
  if (appId != 0) removeShortcut(appId);
  // One an earlier, interrupted attempt of this install added goes too; the
  // server's own earlier install stays, as its files do.
  if (job.Action == api::kActionInstall) {
    if (const auto recorded = recordedShortcut(log, job.InstallID);
        recorded && *recorded != appId && recorded != previousAppId(job)) {
      removeShortcut(*recorded);
    }
  }
  if (!installPath.empty()) {
    auto removable = removablePath(InstallRoot, installPath);
    if (Error error = removable ? RemoveAll(*removable) : removable.error()) {
      log.Warn("could not remove the files this install added", {{"error", error}});
    }
  }
  if (auto partial = partialDir(job.InstallID)) (void)RemoveAll(*partial);
}

bool Agent::inside(const fs::path& path) const {
  // The same lexical rule that keeps archive members inside their folder.
  return extract::within(InstallRoot.native(), path.native());
}

} // namespace brisvane::agent
