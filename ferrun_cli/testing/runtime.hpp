// Test helper: a runtime with its blocking pool and captured output streams, the context
// in which the commands run in-process.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "ferrun_cli/entry.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_cli::testing {

class CommandRuntime {
 public:
  CommandRuntime() : pool_(2), runtime_(pool_, 2) {}

  CliContext context() { return {runtime_.executor(), pool_.get_executor(), &out_, &err_}; }
  template <class T>
  auto block_on(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::string out() const { return out_.str(); }

 private:
  // Declared in the order the runtime needs: streams and pool outlive its frames.
  std::ostringstream out_;
  std::ostringstream err_;
  boost::asio::thread_pool pool_;
  ferrun_core::testing::ThreadedRuntime runtime_;
};

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  ferrun_core::testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

}  // namespace ferrun_cli::testing
