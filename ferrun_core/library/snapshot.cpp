// The JSON body of a library snapshot.
#include "ferrun_core/library/snapshot.hpp"

namespace ferrun_core::library {

namespace {

std::expected<std::string, CoreError> write_body(const LibrarySnapshot& snapshot) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("revision");
  w.u64(snapshot.revision);
  w.key("generated_ms");
  w.i64(snapshot.generated_ms);
  w.key("items");
  w.begin_array();
  for (const auto& item : snapshot.items) library_item_to_json(w, item);
  w.end_array();
  w.end_object();
  if (w.failure()) return std::unexpected(CoreError(json::JsonError{*w.failure()}));
  return out;
}

}  // namespace

BodyResult library_snapshot_json(const LibrarySnapshot& snapshot) {
  return snapshot.body.get_or_build([&] { return write_body(snapshot); });
}

}  // namespace ferrun_core::library
