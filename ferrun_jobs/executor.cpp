// The swappable runner handles: copy the current runner under the lock, run it after.
#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs {

asio::awaitable<std::expected<FfmpegOutcome, ToolError>> SwappableFfmpeg::run(
    const FfmpegRun& request, OutputSink& sink, ShutdownSignal cancel) {
  auto runner = current();  // kept alive until this run ends, whatever is swapped in
  co_return co_await runner->run(request, sink, std::move(cancel));
}

asio::awaitable<std::expected<std::string, CoreError>> SwappableFfprobe::probe_json(
    std::filesystem::path path) {
  auto runner = current();
  co_return co_await runner->probe_json(std::move(path));
}

}  // namespace ferrun_jobs
