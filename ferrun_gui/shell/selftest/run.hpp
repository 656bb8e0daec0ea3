// The self-test run: gathers what the host knows, builds the twelve rows in their order
// and stores the report for the window. It never fails: every problem is a row's text.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/shell/selftest/http_client.hpp"

namespace ferrun_gui::selftest {

// The caller has claimed `selftest_running`; the run clears it once the report is stored.
boost::asio::awaitable<void> selftest_run(compose::HostHandle host,
                                          std::shared_ptr<const compose::RunningStack> stack,
                                          HttpLimits limits = {});

}  // namespace ferrun_gui::selftest
