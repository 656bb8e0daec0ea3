// Library events: the message of the backend's one event channel (LibraryEvent), the
// narrower form that API clients receive (StreamEvent) with its server-sent-event frame,
// and EventSink, through which everybody emits. Emitting never waits and never fails: an
// event nobody listens to is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/sync/broadcast.hpp"

namespace ferrun_core {

// One of the payload types of a variant: what the event types take implicitly.
template <class E, class V>
concept VariantAlternative = requires {
  std::get<E>(std::declval<V&>());
};

// The kind of a client connection, one byte.
enum class TransportKind : std::uint8_t { Quic = 0, Tcp = 1 };

// The server's life-cycle state.
struct ServerStatus {
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Starting {
    bool operator==(const Starting&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Stopping {
    bool operator==(const Stopping&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Stopped, Starting, Running, Stopping, Failed>;

  Variant value;

  ServerStatus() : value(Stopped{}) {}
  template <class S>
  requires VariantAlternative<S, Variant> ServerStatus(S s)
      : value(std::move(s)) {}  // NOLINT: implicit by design
  static ServerStatus failed(std::string text) { return ServerStatus(Failed{std::move(text)}); }
  bool operator==(const ServerStatus&) const = default;
};

struct JobEvent {
  ItemId item_id;
  PartId part_id;
  JobKind kind;
  JobState state;
  float progress;
  bool operator==(const JobEvent&) const = default;
};

// An IPv4 address that arrived in IPv6-mapped form, given as IPv4; others unchanged.
boost::asio::ip::address canonical_peer_ip(const boost::asio::ip::address& ip);

struct LibraryEvent {
  struct Library {
    std::uint64_t revision;
    bool operator==(const Library&) const = default;
  };
  struct ConnectionOpened {
    boost::asio::ip::address peer_ip;
    TransportKind kind;
    bool operator==(const ConnectionOpened&) const = default;
  };
  struct ConnectionClosed {
    boost::asio::ip::address peer_ip;
    bool operator==(const ConnectionClosed&) const = default;
  };
  struct ServerStatusChanged {
    ServerStatus status;
    bool operator==(const ServerStatusChanged&) const = default;
  };
  struct SettingsChanged {
    bool operator==(const SettingsChanged&) const = default;
  };
  // A full sentence for the user.
  struct Warning {
    std::string text;
    bool operator==(const Warning&) const = default;
  };
  struct ShuttingDown {
    bool operator==(const ShuttingDown&) const = default;
  };
  using Variant = std::variant<Library, JobEvent, ConnectionOpened, ConnectionClosed,
                               ServerStatusChanged, SettingsChanged, Warning, ShuttingDown>;

  Variant value;

  template <class E>
  requires VariantAlternative<E, Variant> LibraryEvent(E e)
      : value(std::move(e)) {}  // NOLINT: implicit by design
  // Both give the peer's address in canonical form.
  static LibraryEvent connection_opened(const boost::asio::ip::address& ip, TransportKind kind);
  static LibraryEvent connection_closed(const boost::asio::ip::address& ip);
  bool operator==(const LibraryEvent&) const = default;
};

inline constexpr std::string_view kByeShutdown = "shutdown";

// What API clients see, framed as the server-sent events "library", "job" and "bye".
struct StreamEvent {
  struct Library {
    std::uint64_t revision;
    bool operator==(const Library&) const = default;
  };
  struct Bye {
    std::string reason;
    bool operator==(const Bye&) const = default;
  };
  using Variant = std::variant<Library, JobEvent, Bye>;

  Variant value;

  template <class E>
  requires VariantAlternative<E, Variant> StreamEvent(E e)
      : value(std::move(e)) {}  // NOLINT: implicit by design
  bool operator==(const StreamEvent&) const = default;
};

// The event's JSON data, compact; "{}" should writing ever fail.
std::string library_event_json(const StreamEvent& event);
// "event: <name>\ndata: <json>\n\n".
std::string sse_event_frame(const StreamEvent& event);

inline constexpr std::size_t kEventChannelCapacity = 1024;

using EventSender = sync::BroadcastSender<LibraryEvent>;
using EventReceiver = sync::BroadcastReceiver<LibraryEvent>;

// The sending side of a new event channel; receivers come only from subscribe.
EventSender event_channel_new();
EventReceiver subscribe(const EventSender& sender);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any thread, never waits; dropped when nobody listens.
  virtual void emit(LibraryEvent event) = 0;
};

// The production sink: sends on the event channel.
class ChannelEventSink final : public EventSink {
 public:
  explicit ChannelEventSink(EventSender sender) : sender_(std::move(sender)) {}
  void emit(LibraryEvent event) override;

 private:
  EventSender sender_;
};

}  // namespace ferrun_core

namespace ferrun_core::json {

template <>
struct RecordInfo<JobEvent> {
  static constexpr std::string_view name = "JobEvent";
  static constexpr auto fields() {
    return std::tuple{field("item_id", &JobEvent::item_id), field("part_id", &JobEvent::part_id),
                      field("kind", &JobEvent::kind), field("state", &JobEvent::state),
                      field("progress", &JobEvent::progress)};
  }
};
FERRUN_JSON_EXTERN_WRITER(JobEvent);

template <>
struct RecordInfo<StreamEvent::Library> {
  static constexpr std::string_view name = "Library";
  static constexpr auto fields() {
    return std::tuple{field("revision", &StreamEvent::Library::revision)};
  }
};
FERRUN_JSON_EXTERN_RECORD(StreamEvent::Library);

template <>
struct RecordInfo<StreamEvent::Bye> {
  static constexpr std::string_view name = "Bye";
  static constexpr auto fields() { return std::tuple{field("reason", &StreamEvent::Bye::reason)}; }
};
FERRUN_JSON_EXTERN_RECORD(StreamEvent::Bye);

}  // namespace ferrun_core::json
