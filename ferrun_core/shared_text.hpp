// An immutable text held once and shared by every copy, with its hash taken once: a record
// that repeats one text in many places (a folder's path in each of its files' keys, one key
// in several tables) pays a pointer per copy, and a table lookup hashes no text again. It
// compares, orders and hashes as the text it holds.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ferrun_core {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor)
      : block_(std::make_shared<const Block>(Block{hash_of(text), std::move(text)})) {}
  SharedText(std::string_view text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string(text)) {}
  SharedText(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string(text)) {}

  const std::string& str() const { return block_ ? block_->text : none(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  std::string_view view() const { return str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* c_str() const { return str().c_str(); }
  std::size_t hash() const { return block_ ? block_->hash : hash_of({}); }
  // Both hold the very same text, not an equal copy.
  bool shares(const SharedText& other) const { return block_ == other.block_; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || (a.hash() == b.hash() && a.str() == b.str());
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    if (a.block_ == b.block_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& text) {
    return os << text.view();
  }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.view());
    return out;
  }

 private:
  struct Block {
    std::size_t hash = 0;
    std::string text;
  };
  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const Block> block_{};
};

}  // namespace ferrun_core

template <>
struct std::hash<ferrun_core::SharedText> {
  std::size_t operator()(const ferrun_core::SharedText& text) const noexcept { return text.hash(); }
};
