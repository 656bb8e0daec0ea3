// NameWatch: telling, by one look at a queue the kernel fills, that no name on the way to
// a kept-open file has changed. Reading the name the kernel gives a descriptor costs a
// lookup in /proc and a walk up the file's folders on every served range; a file's own
// identity shows a rename or removal of the file itself (its change time moves), but only
// the name shows a rename of a folder above it. A guard watches the file and each folder
// on its canonical path, up to the root, for being moved, removed or losing a link; while
// none of them has been, and a look at the name once passed since the guard was made, the
// name is still the one that passed.
//
// Watches are inotify's, one instance per NameWatch, opened with its first guard; where
// inotify cannot be had (no instance or watch left, no /proc) no guard is made and the
// name is read each time, as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ferrun_core::fs {

class NameWatch {
  struct State;

 public:
  class Guard {
   public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Nothing watched has moved, been removed or lost a link since the guard was made,
    // and no drain of the kernel's queue is under way: what a look at the name tells now
    // stays true until the queue shows otherwise. One ioctl, no path walked.
    bool quiet() const;
    // Whether a look at the name passed while quiet() held: it holds still while quiet().
    bool named() const { return named_.load(std::memory_order_acquire); }
    // Records that a look at the name, taken after quiet() was seen true, passed.
    void name_seen() const { named_.store(true, std::memory_order_release); }

   private:
    friend class NameWatch;
    friend struct NameWatch::State;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
    std::vector<int> watches_;
    mutable std::atomic<bool> spoiled_{false};
    mutable std::atomic<bool> named_{false};
  };

  NameWatch();
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  // A guard on the file open at `fd`, whose canonical path (links resolved) is
  // `canonical`: the file and every folder of that path, each opened without following a
  // link and checked to be the one the next name is in. None where it cannot be made.
  // Walks the path: not for an event loop.
  std::unique_ptr<Guard> guard(int fd, std::string_view canonical);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrun_core::fs
