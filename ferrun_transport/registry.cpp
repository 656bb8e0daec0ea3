// Registration, peer records and their pruning, snapshots and the QUIC window sampler.
#include "ferrun_transport/registry.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace ferrun_transport {

namespace ip = boost::asio::ip;

namespace {

// Only a positive b is guarded against overflow; the sampler passes an elapsed time it has already
// found to be above zero.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

// Serves as a change marker for refresh_activity: a different sum means that bytes moved either
// way.
std::uint64_t seen_bytes_of(const ConnectionContext& c) {
  return c.bytes->sent() + c.bytes->received();
}

// Each counter is loaded on its own while the connection runs, so the figures of one row may be
// moments apart. Connections without a QUIC handle leave quic_stats unset.
ConnectionRow row_of(const ConnectionContext& c) {
  ConnectionRow row;
  if (c.quic) row.quic_stats = c.quic->stats();
  row.peer = c.peer;
  row.id = c.id;
  row.connected_at_ms = c.connected_at_ms;
  row.sent = c.bytes->sent();
  row.received = c.bytes->received();
  row.send_rate_bps = c.shared->send_rate_bps.load();
  row.streams_total = c.shared->streams_total.load();
  row.streams_failed = c.shared->streams_failed.load();
  row.open_streams = c.shared->open_streams.load();
  row.kind = c.kind;
  return row;
}

}  // namespace

bool peer_ip_less(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

std::size_t ConnectionRegistry::AddressHash::operator()(const ip::address& a) const {
  // The seed differs by family, so the two kinds start from different values; unsigned overflow in
  // the mixing just wraps.
  std::size_t h = a.is_v4() ? 4 : 6;
  auto mix = [&](auto bytes) {
    for (auto b : bytes) h = h * 131 + b;
  };
  if (a.is_v4()) {
    mix(a.to_v4().to_bytes());
  } else {
    mix(a.to_v6().to_bytes());
  }
  return h;
}

ConnectionRegistration::ConnectionRegistration(ConnectionContext context,
                                               std::weak_ptr<ConnectionRegistry> registry)
    : context_(std::move(context)), registry_(std::move(registry)) {}

// The context is copied, so the moved-from object still has one, but only the new object stays
// live and will unregister the id.
ConnectionRegistration::ConnectionRegistration(ConnectionRegistration&& other) noexcept
    : context_(other.context_), registry_(std::move(other.registry_)), live_(other.live_) {
  other.live_ = false;
}

ConnectionRegistration& ConnectionRegistration::operator=(ConnectionRegistration&& other) noexcept {
  if (this != &other) {
    // The connection held so far is unregistered first, while context_ still has its id.
    release();
    context_ = other.context_;
    registry_ = std::move(other.registry_);
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

ConnectionRegistration::~ConnectionRegistration() {
  release();
}

// Clearing live_ first makes a second call do nothing. The registry is held weakly, so a
// registration may outlive it and then has nobody to tell.
void ConnectionRegistration::release() {
  if (!live_) return;
  live_ = false;
  if (auto registry = registry_.lock()) registry->unregister(context_.id);
}

ConnectionRegistry::ConnectionRegistry(std::shared_ptr<const ferrun_core::Clock> clock,
                                       std::shared_ptr<ferrun_core::EventSink> events)
    : clock_(std::move(clock)),
      events_(std::move(events)),
      totals_(std::make_shared<RegistryTotals>()) {}

// The registry must be owned by a shared_ptr, because register_connection hands out
// weak_from_this(); on one made any other way that pointer would be empty and connections would
// never unregister.
std::shared_ptr<ConnectionRegistry> connection_registry_new(
    std::shared_ptr<const ferrun_core::Clock> clock,
    std::shared_ptr<ferrun_core::EventSink> events) {
  return std::make_shared<ConnectionRegistry>(std::move(clock), std::move(events));
}

// Adds an entry for the connection and counts it on its peer's record. The entry goes again when
// the returned registration is released or destroyed, so the caller has to keep it for as long as
// the connection lives.
ConnectionRegistration ConnectionRegistry::register_connection(
    TransportKind kind, const PeerAddress& peer, std::shared_ptr<QuicConnectionHandle> quic) {
  const auto now = clock_->now_unix_ms();
  // Intervals and rates use the monotonic clock, which setting the system time does not move; the
  // wall clock serves the times that are shown and the forgetting of peers.
  const auto mono = clock_->monotonic_ms();
  const auto canonical = ferrun_core::canonical_peer_ip(peer.address());

  ConnectionContext context;
  std::uint32_t previous_active = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids rise in order of registration, which the sorting below and in snapshot relies on.
    const auto id = ++next_id_;
    context.peer = peer;
    context.bytes = std::make_shared<ByteCounter>(totals_->bytes);
    context.shared = std::make_shared<ConnectionShared>(totals_);
    context.id = id;
    context.connected_at_ms = now;
    context.quic = std::move(quic);
    context.kind = kind;

    // A returning peer that has not been forgotten keeps its record, with its first-seen time and
    // finished totals.
    auto [it, inserted] = peers_.try_emplace(canonical);
    auto& record = it->second;
    if (inserted) {
      record.first_seen_ms = now;
      record.last_seen_ms = now;
    }
    // Taken before the increment: zero means that this is the peer's only connection, the one case
    // that reports an opening.
    previous_active = record.active;
    record.active += 1;
    record.last_seen_ms = now;

    Entry entry;
    entry.context = context;
    entry.ip = canonical;
    entry.warmup_start_mono_ms = mono;
    entry.last_sample_mono_ms = mono;
    // sample_delivered reads the last element without a check, so the history starts with one
    // sample and is never left empty.
    entry.delivered.push_back({mono, context.bytes->sent()});
    entry.seen_activity = context.shared->activity.load();
    entry.seen_bytes = seen_bytes_of(context);
    entry.last_activity_ms = now;
    entries_.emplace(id, std::move(entry));
    // Runs after `active` was raised, so the peer just registered cannot be among those dropped.
    prune_peers(now);
  }
  totals_->connections[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  // Emitted after the lock is gone, so a sink that calls back into the registry does not wait on a
  // mutex its own thread holds. Three overlapping connections from one address give one opened
  // event, and one closed event when the last ends.
  if (previous_active == 0 && events_) {
    events_->emit(ferrun_core::LibraryEvent::connection_opened(canonical, kind));
  }
  return ConnectionRegistration(std::move(context), weak_from_this());
}

void ConnectionRegistry::unregister(std::uint64_t id) {
  const auto now = clock_->now_unix_ms();
  std::optional<ip::address> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // An unknown id changes nothing and emits nothing.
    if (it == entries_.end()) return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    // A last look, so that traffic since the previous sample still counts towards the last
    // activity.
    refresh_activity(entry, now);
    auto peer = peers_.find(entry.ip);
    if (peer != peers_.end()) {
      auto& record = peer->second;
      if (record.active > 0) record.active -= 1;
      // The connection's counts move into the record, so snapshot, which adds live connections to
      // the finished totals, does not drop when one closes.
      record.finished_requests += entry.context.shared->requests.load();
      record.finished_sent += entry.context.bytes->sent();
      // An older connection closing late must not replace the name with a staler one.
      if (entry.last_activity_ms >= record.last_seen_ms) {
        if (auto name = entry.context.shared->client_name()) record.client_name = std::move(name);
      }
      record.last_seen_ms = std::max(record.last_seen_ms, entry.last_activity_ms);
      if (record.active == 0) gone = entry.ip;
    }
    // May remove this very record: last_seen_ms follows activity and not the closing, so a peer
    // silent for kPeerForgetMs is forgotten at once. `gone` is a copy and stays valid.
    prune_peers(now);
  }
  if (gone && events_) events_->emit(ferrun_core::LibraryEvent::connection_closed(*gone));
}

// Adds a sample of the bytes that reached the peer and returns two rates in bits per second: since
// the last sample, for spotting a collapse, and over the window, for display. The time must be
// later than the last sample's, or the division is by zero or a negative span.
ConnectionRegistry::Rates ConnectionRegistry::sample_delivered(
    Entry& entry, std::int64_t mono_ms, const std::optional<QuicPathStats>& quic) {
  const auto& c = entry.context;
  std::uint64_t received = 0;
  if (quic) {
    received = quic->acked_stream_bytes;
  } else {
    const auto sent = c.bytes->sent();
    // The min keeps the unsigned subtraction from wrapping when the queue reads larger than the
    // count.
    received = sent - std::min(sent, c.shared->tcp_send_queue.queued());
  }
  // A queue reading taken a moment after the count can make the difference dip.
  const auto last = entry.delivered.back();
  // Never going down also keeps delivered - from.bytes in the rates below from wrapping.
  const auto delivered = std::max(last.bytes, received);
  entry.delivered.push_back({mono_ms, delivered});
  // Keeps as front the newest sample at or before the window's start. If the window were 3000 ms,
  // at time 5000 the start is 2000: of samples at 0, 1000, 2000 and 3000 the first two go and 2000
  // stays.
  while (entry.delivered.size() > 1 && entry.delivered[1].mono_ms <= mono_ms - kSendRateWindowMs)
    entry.delivered.pop_front();
  const auto rate = [&](const Entry::Delivered& from) {
    // Bytes times 8 bits times 1000 ms per second: 125000 bytes in 1000 ms give 1000000 bits per
    // second.
    return static_cast<double>(delivered - from.bytes) * 8000.0 /
           static_cast<double>(mono_ms - from.mono_ms);
  };
  return {.since_last = rate(last), .over_window = rate(entry.delivered.front())};
}

// Records when a change was noticed, not when it happened, so the time is as fine as the calls are
// frequent. The caller holds mutex_.
void ConnectionRegistry::refresh_activity(Entry& entry, std::int64_t now_ms) {
  const auto activity = entry.context.shared->activity.load();
  const auto bytes = seen_bytes_of(entry.context);
  if (activity != entry.seen_activity || bytes != entry.seen_bytes) {
    entry.seen_activity = activity;
    entry.seen_bytes = bytes;
    entry.last_activity_ms = now_ms;
  }
}

// Drops idle peers first by age, then by number, oldest first. Peers with an active connection are
// not touched. The caller holds mutex_.
void ConnectionRegistry::prune_peers(std::int64_t now_ms) {
  std::erase_if(peers_, [&](const auto& kv) {
    const auto& r = kv.second;
    return r.active == 0 && now_ms - r.last_seen_ms >= kPeerForgetMs;
  });
  // Addresses are copied, since the records they come from are erased below.
  std::vector<std::pair<std::int64_t, ip::address>> idle;
  for (const auto& [addr, r] : peers_) {
    if (r.active == 0) idle.emplace_back(r.last_seen_ms, addr);
  }
  if (idle.size() <= kMaxIdlePeers) return;
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return peer_ip_less(a.second, b.second);
  });
  // Written as a sum to avoid unsigned subtraction. If the limit were 100, 103 idle peers would
  // lose indexes 0, 1 and 2, those seen longest ago.
  for (std::size_t i = 0; i + kMaxIdlePeers < idle.size(); ++i) peers_.erase(idle[i].second);
}

void ConnectionRegistry::note_refused() {
  totals_->refused.fetch_add(1, std::memory_order_relaxed);
}

RegistryTotalsView ConnectionRegistry::totals() const {
  RegistryTotalsView v;
  v.open_streams = totals_->open_streams.load();
  v.streams_total = totals_->streams_total.load();
  v.streams_failed = totals_->streams_failed.load();
  v.bytes_sent = totals_->bytes->sent();
  v.quic_connections = totals_->connections[static_cast<std::size_t>(TransportKind::Quic)].load();
  v.tcp_connections = totals_->connections[static_cast<std::size_t>(TransportKind::Tcp)].load();
  v.refused = totals_->refused.load();
  return v;
}

// Brings activity up to date, then builds one snapshot per peer from its finished totals and its
// live connections, all under one lock so that no connection is counted twice or missed between
// the two.
std::vector<ConnectionSnapshot> ConnectionRegistry::snapshot() {
  const auto now = clock_->now_unix_ms();
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) refresh_activity(entry, now);
  prune_peers(now);

  std::unordered_map<ip::address, std::vector<const Entry*>, AddressHash> by_peer;
  // The pointers into entries_ hold only while the lock does; nothing returned refers to them.
  for (const auto& [id, entry] : entries_) by_peer[entry.ip].push_back(&entry);

  std::vector<ConnectionSnapshot> out;
  out.reserve(peers_.size());
  for (const auto& [addr, record] : peers_) {
    ConnectionSnapshot snap;
    snap.ip = addr;
    snap.first_seen_ms = record.first_seen_ms;
    snap.last_seen_ms = record.last_seen_ms;
    snap.requests = record.finished_requests;
    snap.bytes_sent = record.finished_sent;
    // Idle peers have no group yet; the lookup makes an empty one, and their snapshot shows the
    // finished totals alone.
    auto live = by_peer[addr];
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) {
      if (a->context.connected_at_ms != b->context.connected_at_ms) {
        return a->context.connected_at_ms < b->context.connected_at_ms;
      }
      return a->context.id < b->context.id;
    });
    const Entry* named = nullptr;
    std::optional<std::string> name;
    for (const Entry* e : live) {
      snap.rows.push_back(row_of(e->context));
      snap.bytes_sent += snap.rows.back().sent;
      snap.last_seen_ms = std::max(snap.last_seen_ms, e->last_activity_ms);
      snap.requests += e->context.shared->requests.load();
      auto n = e->context.shared->client_name();
      if (!n) continue;
      // The name comes from the most recently active connection that has one; on a tie the later
      // in the sorted list wins, which is the newer connection.
      if (named == nullptr || e->last_activity_ms >= named->last_activity_ms) {
        named = e;
        name = std::move(n);
      }
    }
    // The stored name is used only when no live connection gives one.
    snap.client_name = named ? std::move(name) : record.client_name;
    out.push_back(std::move(snap));
  }
  std::sort(out.begin(), out.end(), [](const ConnectionSnapshot& a, const ConnectionSnapshot& b) {
    if (a.last_seen_ms != b.last_seen_ms) return a.last_seen_ms > b.last_seen_ms;
    return peer_ip_less(a.ip, b.ip);
  });
  return out;
}

// Reports what sample_quic_windows last stored and measures nothing itself, so it is as fresh as
// the last sample. stats() runs under mutex_ here and in the sampler, so a handle must not call
// back into the registry from it.
std::vector<WindowCollapse> ConnectionRegistry::window_collapses() const {
  std::vector<WindowCollapse> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    const auto& c = entry.context;
    if (!c.quic || !c.shared->window_collapsed.load()) continue;
    const auto stats = c.quic->stats();
    WindowCollapse w;
    w.connection = id;
    const auto min = c.shared->min_window.load();
    // A negative value means that no window has been recorded, and the field is left unset.
    if (min >= 0) w.min_cwnd_after_warmup = static_cast<std::uint64_t>(min);
    w.sent_packets = stats.sent_packets;
    w.lost_packets = stats.lost_packets;
    out.push_back(w);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.connection < b.connection; });
  return out;
}

// Meant to be called repeatedly: each call samples every connection, updates its send rate and
// returns a warning for QUIC connections whose window has just been judged collapsed.
std::vector<QuicWindowWarning> ConnectionRegistry::sample_quic_windows() {
  const auto now = clock_->now_unix_ms();
  const auto mono = clock_->monotonic_ms();
  std::vector<QuicWindowWarning> warnings;
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    refresh_activity(entry, now);
    const auto& c = entry.context;
    std::optional<QuicPathStats> stats;
    if (c.quic) stats = c.quic->stats();
    const std::int64_t elapsed = mono - entry.last_sample_mono_ms;
    // Two calls in the same millisecond would divide by zero; the entry keeps its old sample time,
    // so the next call covers the whole span.
    if (elapsed <= 0) continue;
    const auto rates = sample_delivered(entry, mono, stats);
    const double rate = rates.since_last;
    entry.last_sample_mono_ms = mono;
    // Stored before the QUIC check, so TCP connections get a send rate too.
    c.shared->send_rate_bps.store(rates.over_window);
    if (!stats) continue;

    // The window is naturally small at the start of a connection, so samples from the warm-up
    // count neither towards the minimum nor towards a collapse.
    if (mono - entry.warmup_start_mono_ms < kWindowWarmupMs) {
      c.shared->window_collapsed.store(entry.collapsed);
      if (entry.min_window)
        c.shared->min_window.store(static_cast<std::int64_t>(*entry.min_window));
      continue;
    }
    entry.min_window = entry.min_window ? std::min(*entry.min_window, stats->cwnd) : stats->cwnd;
    const bool was_collapsed = entry.collapsed;
    // Both conditions are needed: a small window on a nearly idle connection holds nothing back.
    if (stats->cwnd <= kCollapseWindowBytes && rate >= kCollapseRateBps) {
      // Time adds up over consecutive bad samples and one good sample sets it back to zero. If
      // kCollapseAfterMs were 3000, samples a second apart would reach it at the third in a row.
      entry.collapse_ms = saturating_add(entry.collapse_ms, elapsed);
      entry.collapsed = entry.collapse_ms >= kCollapseAfterMs;
    } else {
      entry.collapse_ms = 0;
      entry.collapsed = false;
    }
    c.shared->window_collapsed.store(entry.collapsed);
    // Capped because the shared field is signed, and a wrapped value would read as negative, that
    // is, as no window recorded.
    c.shared->min_window.store(static_cast<std::int64_t>(
        std::min<std::uint64_t>(*entry.min_window, std::numeric_limits<std::int64_t>::max())));
    // Warns only on the change to collapsed; a lasting collapse stays quiet, and a new warning
    // needs a recovery first.
    if (entry.collapsed && !was_collapsed) {
      QuicWindowWarning w;
      w.connection = id;
      w.peer = c.peer;
      w.cwnd_bytes = stats->cwnd;
      w.send_rate_bps = rate;
      w.loss_ratio = stats->sent_packets == 0 ? 0.0
                                              : static_cast<double>(stats->lost_packets) /
                                                    static_cast<double>(stats->sent_packets);
      warnings.push_back(w);
    }
  }
  // Sorted by id so the order does not depend on how entries_ is walked.
  std::sort(warnings.begin(), warnings.end(),
            [](const auto& a, const auto& b) { return a.connection < b.connection; });
  return warnings;
}

}  // namespace ferrun_transport
