// The texts of CliError.
#include "ferrun_cli/cli_error.hpp"

namespace ferrun_cli {

namespace {
// Inherits the call operator of each lambda it is built from, so std::visit can pick the lambda by
// the type of the held alternative through ordinary overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// Every alternative of CliError::Variant needs a lambda here, or the visit does not compile. An Io
// error with the text "x" comes out as "i/o error: x".
std::string cli_error_display(const CliError& error) {
  return std::visit(Overloaded{
                        [](const CliError::Core& e) { return e.error.message(); },
                        [](const CliError::Server& e) { return e.error.message(); },
                        [](const CliError::Tool& e) { return e.error.message(); },
                        [](const CliError::BackendFailed& e) { return e.error.message(); },
                        [](const CliError::Lock& e) { return e.error.message(); },
                        [](const CliError::Io& e) { return "i/o error: " + e.error.text(); },
                        [](const CliError::Json& e) { return "JSON error: " + e.error.text(); },
                        [](const CliError::Message& e) { return e.text; },
                    },
                    error.value);
}

}  // namespace ferrun_cli
