// Resolving the allowed roots and publishing them only when they changed.
#include "ferrun_server/engine/folder_resolver.hpp"

#include <exception>

namespace ferrun_server::engine {

namespace {

// Turns the library folders and the cache folder into allowed roots and publishes them on a watch
// channel. The inputs are stored under a mutex; a resolution copies them under the same mutex,
// does its disk work on the blocking pool without the lock, and offers the result to the channel.
// same_roots decides whether receivers hear of it, so a repeated resolution with an equal result
// stays silent. A failed one leaves the channel as it was.
bool same_roots(const ferrun_core::AllowedRoots& a, const ferrun_core::AllowedRoots& b) {
  return a.library_roots == b.library_roots && a.cache_root == b.cache_root;
}

}  // namespace

std::pair<std::shared_ptr<FolderResolver>, ferrun_core::sync::WatchReceiver<api::SharedRoots>>
folder_resolver_new(std::shared_ptr<const ferrun_core::fs::FileSystem> fs,
                    std::vector<std::filesystem::path> folders, std::filesystem::path cache_dir,
                    ferrun_core::sync::BlockingExecutor blocking, ResolveRoots resolve) {
  // The cache folder is copied here because the parameter is moved into the resolver further down.
  auto first =
      std::make_shared<const ferrun_core::AllowedRoots>(ferrun_core::AllowedRoots{{}, cache_dir});
  auto resolver = std::make_shared<FolderResolver>(std::move(fs), std::move(resolve),
                                                   std::make_shared<RootsChannel>(std::move(first)),
                                                   std::move(blocking));
  // Set without the lock, since nothing else holds this resolver yet.
  resolver->folders = std::move(folders);
  resolver->cache_dir = std::move(cache_dir);
  auto receiver = resolver->roots->subscribe();
  return {std::move(resolver), std::move(receiver)};
}

void folder_resolver_set_inputs(FolderResolver& resolver,
                                std::vector<std::filesystem::path> folders,
                                std::filesystem::path cache_dir) {
  // Both inputs change under one lock, so a resolution cannot pair new folders with the old cache
  // folder.
  std::lock_guard lock(resolver.inputs_mutex);
  resolver.folders = std::move(folders);
  resolver.cache_dir = std::move(cache_dir);
}

bool allowed_roots_send_if_changed(RootsChannel& roots, ferrun_core::AllowedRoots next) {
  return roots.send_if_modified([&](api::SharedRoots& current) {
    // A channel that holds a null pointer counts as changed. Otherwise a new object replaces the
    // old one, and readers still holding the old pointer keep their roots intact.
    if (current && same_roots(*current, next)) return false;
    current = std::make_shared<const ferrun_core::AllowedRoots>(std::move(next));
    return true;
  });
}

boost::asio::awaitable<std::optional<std::string>> folder_resolver_resolve(
    std::shared_ptr<FolderResolver> resolver) {
  std::vector<std::filesystem::path> folders;
  std::filesystem::path cache_dir;
  {
    // The lock ends with this block, before the co_await: the coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(resolver->inputs_mutex);
    folders = resolver->folders;
    cache_dir = resolver->cache_dir;
  }
  // The captured shared pointer keeps the resolver alive for as long as the job exists.
  auto work = [resolver, folders = std::move(folders), cache_dir = std::move(cache_dir)] {
    (void)resolver->fs->create_dir_all(cache_dir);
    return resolver->resolve(*resolver->fs, folders, cache_dir);
  };
  // Stays empty if the job threw; otherwise it holds the resolver's own result or error. The outer
  // level must therefore be tested first.
  std::optional<std::expected<ferrun_core::AllowedRoots, ferrun_core::CoreError>> resolved;
  std::string failure;
  try {
    auto outcome = co_await ferrun_core::sync::run_blocking(resolver->blocking, work);
    resolved.emplace(std::move(outcome));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the folder resolution task failed";
  }
  if (!resolved) co_return "The library folders could not be resolved: " + failure;
  if (!*resolved)
    co_return "The library folders could not be resolved: " + resolved->error().message();
  allowed_roots_send_if_changed(*resolver->roots, std::move(**resolved));
  co_return std::nullopt;
}

}  // namespace ferrun_server::engine
