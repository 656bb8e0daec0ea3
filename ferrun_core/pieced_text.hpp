// Text kept as a sequence of immutable pieces that other records own: each piece is
// written once by its owner and shared by every text made of it, and the text is sent or
// compressed piece by piece without being joined.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_core {

class PiecedText {
 public:
  // Bytes that `owner` keeps alive and unchanged.
  void append(std::string_view bytes, std::shared_ptr<const void> owner);
  // Bytes that live as long as the program (literals).
  void append_static(std::string_view bytes);
  // Bytes the text keeps itself.
  void append_owned(std::string bytes);
  // Keeps `owner` alive as long as the text, for the pieces appended with append_kept.
  void keep(std::shared_ptr<const void> owner);
  // Bytes that an owner this text keeps holds alive and unchanged.
  void append_kept(std::string_view bytes);
  void reserve(std::size_t pieces, std::size_t owners);

  std::size_t size() const { return size_; }
  // In order; joined they are the text. Empty pieces are not kept.
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::string joined() const;

 private:
  std::vector<std::string_view> pieces_;
  std::vector<std::shared_ptr<const void>> owners_;
  std::size_t size_ = 0;
};

using SharedPiecedText = std::shared_ptr<const PiecedText>;

// Calls `take(std::string_view)` with the text in order, in runs of about `run` bytes:
// small pieces are gathered into `scratch` first, so that a consumer with a cost per call
// (a compressor) is not called once per small piece.
template <class Take>
void pieced_text_runs(const PiecedText& text, std::string& scratch, std::size_t run, Take&& take) {
  scratch.clear();
  for (const std::string_view piece : text.pieces()) {
    if (piece.size() >= run) {
      if (!scratch.empty()) {
        take(std::string_view(scratch));
        scratch.clear();
      }
      take(piece);
      continue;
    }
    if (scratch.size() + piece.size() > run) {
      take(std::string_view(scratch));
      scratch.clear();
    }
    scratch.append(piece);
  }
  if (!scratch.empty()) take(std::string_view(scratch));
}

}  // namespace ferrun_core
