// The folder resolver: turns the enabled library folders and the cache folder into the
// allowed roots that file serving checks against. The engine sets its inputs; the engine
// loop and the folder-status task both resolve, on the blocking pool, and the roots watch
// takes only a value that differs from the one it holds.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::engine {

using RootsChannel = ferrun_core::sync::WatchChannel<api::SharedRoots>;

using ResolveRoots = std::function<std::expected<ferrun_core::AllowedRoots, ferrun_core::CoreError>(
    const ferrun_core::fs::FileSystem&, const std::vector<std::filesystem::path>&,
    const std::filesystem::path&)>;

struct FolderResolver {
  FolderResolver(std::shared_ptr<const ferrun_core::fs::FileSystem> fs, ResolveRoots resolve,
                 std::shared_ptr<RootsChannel> roots, ferrun_core::sync::BlockingExecutor blocking)
      : fs(std::move(fs)),
        resolve(std::move(resolve)),
        roots(std::move(roots)),
        blocking(std::move(blocking)) {}

  std::shared_ptr<const ferrun_core::fs::FileSystem> fs;
  ResolveRoots resolve;
  std::shared_ptr<RootsChannel> roots;
  ferrun_core::sync::BlockingExecutor blocking;

  std::mutex inputs_mutex;
  std::vector<std::filesystem::path> folders;  // guarded by inputs_mutex
  std::filesystem::path cache_dir;             // guarded by inputs_mutex
};

// The resolver and a receiver of its roots, whose first value holds no folders and the
// cache folder as given. Resolves nothing yet.
std::pair<std::shared_ptr<FolderResolver>, ferrun_core::sync::WatchReceiver<api::SharedRoots>>
folder_resolver_new(std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
                    std::vector<std::filesystem::path> folders, std::filesystem::path cache_dir,
                    ferrun_core::sync::BlockingExecutor blocking,
                    ResolveRoots resolve = ferrun_core::resolve_allowed_roots);

void folder_resolver_set_inputs(FolderResolver& resolver,
                                std::vector<std::filesystem::path> folders,
                                std::filesystem::path cache_dir);

// Creates the cache folder (a failure is left to the resolution) and resolves; none on
// success, else the text for the user. A failure keeps the previous roots.
boost::asio::awaitable<std::optional<std::string>> folder_resolver_resolve(
    std::shared_ptr<FolderResolver> resolver);

// Same folders in the same order and the same cache folder: nothing is sent.
bool allowed_roots_send_if_changed(RootsChannel& roots, ferrun_core::AllowedRoots next);

}  // namespace ferrun_server::engine
