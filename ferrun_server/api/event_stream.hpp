// One stream's body: the frames of the hub from where the stream opened.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ferrun_server/api/event_hub.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

// Served on `ex`, the connection's executor: the hub writes to it on that loop.
std::shared_ptr<http::BodySource> hub_stream_new(std::shared_ptr<EventHub> hub,
                                                 const boost::asio::any_io_executor& ex,
                                                 HubFrame opening, std::uint64_t cursor);

}  // namespace ferrun_server::api
