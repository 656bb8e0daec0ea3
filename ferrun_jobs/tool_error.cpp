// The texts of ToolError and ExitStatus.
#include "ferrun_jobs/tool_error.hpp"

#include <fmt/format.h>

namespace ferrun_jobs {

namespace {
// Builds the display texts by visiting the variant with one lambda per alternative, merged into a
// single overload set, so a new alternative without a matching lambda stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string exit_status_display(const ExitStatus& status) {
  // The signal is checked first: when it is set, the code is left out of the text.
  if (status.signal != 0) return fmt::format("signal: {}", status.signal);
  if (status.code < 0) {
    // The cast keeps the bits, so -1 prints as 0xffffffff; formatted as a signed number it would
    // come out with a minus sign.
    return fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(status.code));
  }
  return fmt::format("exit code: {}", status.code);
}

std::string ToolError::message() const {
  // std::visit needs the same return type from every lambda, which is why the fixed texts are
  // wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const Unimplemented& e) {
            return fmt::format("not implemented yet (owner: {})", e.owner);
          },
          [](const Start& e) {
            return fmt::format("could not start `{}`: {}", e.program, e.error.text());
          },
          [](const Exited& e) {
            return fmt::format("`{}` exited with {}: {}", e.program,
                               exit_status_display(e.exit_status), e.stderr_text);
          },
          [](const NotUtf8& e) { return fmt::format("`{}` printed non-UTF-8 output", e.program); },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const TimedOut& e) { return fmt::format("timed out after {} s", e.seconds); },
          [](const NotFound&) { return std::string("ffmpeg/ffprobe not found"); },
          [](const Io& e) { return "i/o error: " + e.error.text(); },
          [](const Core& e) { return e.error.message(); },
      },
      value);
}

}  // namespace ferrun_jobs
