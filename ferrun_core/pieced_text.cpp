// Building and joining pieced text.
#include "ferrun_core/pieced_text.hpp"

#include <utility>

namespace ferrun_core {

void PiecedText::append(std::string_view bytes, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return;
  // Consecutive pieces of one owner need it kept once.
  if (owner && (owners_.empty() || owners_.back() != owner)) owners_.push_back(std::move(owner));
  pieces_.push_back(bytes);
  size_ += bytes.size();
}

void PiecedText::append_static(std::string_view bytes) {
  append(bytes, nullptr);
}

void PiecedText::append_owned(std::string bytes) {
  // On the heap, so that the view survives this text being moved (a short string's bytes
  // would move with it).
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view(*kept);
  append(view, std::move(kept));
}

void PiecedText::keep(std::shared_ptr<const void> owner) {
  if (owner) owners_.push_back(std::move(owner));
}

void PiecedText::append_kept(std::string_view bytes) {
  append(bytes, nullptr);
}

void PiecedText::reserve(std::size_t pieces, std::size_t owners) {
  pieces_.reserve(pieces);
  owners_.reserve(owners);
}

std::string PiecedText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const std::string_view piece : pieces_) out.append(piece);
  return out;
}

}  // namespace ferrun_core
