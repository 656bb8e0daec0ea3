// MemoryFileSystem: nodes keyed by their canonical path ("/", "/a/b"), one mutex over all.
#include "ferrun_core/testing/memory_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>

#include "ferrun_core/fs/real_file_system.hpp"

namespace ferrun_core::fs {

namespace {

// Emulates a Linux-like file tree in one sorted map from canonical path to node, where folders,
// files and links are all plain entries. The public calls take the State mutex; the interface
// operations then look for an injected failure, and only after that is the path walked through its
// links and dots to a key. State's own methods do not lock and need the mutex held by their
// caller. File bytes sit behind a shared pointer, so an opened file shares them with its node and
// can outlive that node.
constexpr int kMaxLinkHops = 40;

// Held by pointer so that set_contents, which swaps the bytes inside, is seen by open readers,
// while write_atomic, which installs a new FileData, is not.
struct FileData {
  std::vector<std::uint8_t> bytes;
};

// A File node must carry data, because size_of and the readers dereference it without a check; for
// folders and links it stays null.
struct Node {
  FileKind kind = FileKind::File;
  std::shared_ptr<FileData> data;  // File
  std::string target;              // Link
  std::int64_t modified_ms = 0;
  std::optional<std::int64_t> created_ms;
};

// Drops the root and the empty component a trailing slash yields, so "/a/b/" and "a/b" both give
// {a, b}. Dots are kept for resolve to interpret.
std::vector<std::string> split(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Builds the form the node keys use: {a, b} gives "/a/b" without a trailing slash, and no parts
// give "/".
std::string join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Normalises the text only and follows no links: "/a/../b" and "b" share the key "/b", but a
// failure set on a link's path is not found under its target's path.
std::string failure_key(const std::filesystem::path& path) {
  auto normal = std::filesystem::path("/") / path.relative_path();
  return join(split(normal.lexically_normal()));
}

std::string name_of(const std::string& key) {
  return key.substr(key.rfind('/') + 1);
}

// The root key already ends in a slash, so joining it like the others would give "//name", which
// matches no node.
std::string child_key(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

bool hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

std::vector<std::uint8_t> to_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A link's size is the length of its target text, as lstat reports it; folders count as 0.
std::uint64_t size_of(const Node& n) {
  if (n.kind == FileKind::File) return n.data->bytes.size();
  if (n.kind == FileKind::Link) return n.target.size();
  return 0;
}

IoError os_error(int code) {
  return IoError::from_errno(code);
}

}  // namespace

// Owned jointly by the file system and the files opened from it, so an open file can still lock
// and read after the MemoryFileSystem is gone.
struct MemoryFileSystem::State {
  mutable std::mutex mu;
  std::map<std::string, Node> nodes;
  // Entries stay until clear_failures, so an injected error repeats on each matching call.
  std::map<std::pair<std::string, Op>, IoError> failures;
  std::int64_t now_ms = 0;

  std::optional<IoError> injected(const std::filesystem::path& path, Op op) const {
    auto it = failures.find({failure_key(path), op});
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  // The canonical key of what `path` names; a final link is followed only when asked.
  IoResult<std::string> resolve(const std::filesystem::path& path, bool follow_final) const {
    // Components still to walk. A link's target is put in at the front, so it is walked before the
    // rest of the path.
    std::deque<std::string> todo;
    for (auto& p : split(path)) todo.push_back(std::move(p));
    std::vector<std::string> stack;
    int hops = 0;
    while (!todo.empty()) {
      std::string comp = std::move(todo.front());
      todo.pop_front();
      if (comp == ".") continue;
      // Applied after earlier links were expanded: with /l pointing to the folder /a/b, "/l/.."
      // gives "/a", not "/". At the root it changes nothing.
      if (comp == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      stack.push_back(comp);
      auto it = nodes.find(join(stack));
      if (it == nodes.end()) return std::unexpected(os_error(ENOENT));
      const Node& node = it->second;
      if (node.kind == FileKind::Link && (!todo.empty() || follow_final)) {
        // Hops are counted over the whole call, so a link to itself ends with ELOOP at the 41st
        // hop instead of looping forever.
        if (++hops > kMaxLinkHops) return std::unexpected(os_error(ELOOP));
        // The link's own name leaves the stack, so a relative target starts from the folder that
        // holds the link: /x/l pointing to "../y" leads to "/y". An absolute target starts again
        // from the root.
        stack.pop_back();
        const std::filesystem::path target(node.target);
        if (target.is_absolute()) stack.clear();
        auto parts = split(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
      // A file cannot have anything after it, not even "..". A trailing slash goes unnoticed, as
      // split has dropped it.
      if (node.kind != FileKind::Dir && !todo.empty()) {
        return std::unexpected(os_error(ENOTDIR));
      }
    }
    // Each name left on the stack was found in nodes, which lets callers use nodes.at on the
    // result. An empty path gives "/".
    return join(stack);
  }

  // The folder that holds `path`'s last component, resolved, and that component.
  IoResult<std::pair<std::string, std::string>> parent_and_name(
      const std::filesystem::path& path) const {
    // The name is only split off, not looked up, so it may be missing, a link, or empty when the
    // path ends in a slash.
    auto name = path.filename().string();
    auto parent = resolve(path.parent_path(), true);
    if (!parent) return std::unexpected(parent.error());
    // resolve checks only the components that have others after them, so a parent that is itself a
    // file must be caught here.
    if (nodes.at(*parent).kind != FileKind::Dir) return std::unexpected(os_error(ENOTDIR));
    return std::pair{*parent, name};
  }

  const Node* find(const std::string& key) const {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // Walks the prefixes from the root down, so the parent of each new folder already exists.
  // Folders that exist, also behind links, are accepted, which makes a repeated call succeed. A
  // failure midway leaves the folders made so far.
  IoResult<void> make_dirs(const std::filesystem::path& path) {
    std::filesystem::path prefix = "/";
    const auto parts = split(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      prefix /= parts[i];
      auto r = resolve(prefix, true);
      if (r) {
        if (nodes.at(*r).kind != FileKind::Dir) {
          // With a file at /f, "/f" gives EEXIST, but "/f/x" gives ENOTDIR because more components
          // follow the file.
          return std::unexpected(os_error(i + 1 == parts.size() ? EEXIST : ENOTDIR));
        }
        continue;
      }
      if (r.error().kind() != IoKind::NotFound) return std::unexpected(r.error());
      auto where = parent_and_name(prefix);
      if (!where) return std::unexpected(where.error());
      // The parent is the resolved one, so a folder made through a link lands in the link's
      // target.
      const auto key = child_key(where->first, where->second);
      if (const Node* n = find(key); n != nullptr) {
        // A dangling link in the way: mkdir refuses it.
        return std::unexpected(os_error(EEXIST));
      }
      nodes[key] = Node{FileKind::Dir, nullptr, {}, now_ms, now_ms};
    }
    return {};
  }

  // Puts the node at the path after making its parents. The last component is not followed, so
  // adding over a link replaces the link itself. Errors here are mistakes in a test's set-up,
  // hence exceptions instead of an IoResult.
  void place(const std::filesystem::path& path, Node node) {
    const auto abs = std::filesystem::path("/") / path.relative_path();
    if (auto made = make_dirs(abs.parent_path()); !made) {
      throw std::logic_error("memory file system: cannot create the parents of " + abs.string());
    }
    auto where = parent_and_name(abs);
    if (!where || where->second.empty()) {
      throw std::logic_error("memory file system: bad path " + abs.string());
    }
    nodes[child_key(where->first, where->second)] = std::move(node);
  }

  // Follows links, so a change made through a link reaches its target. The reference points into
  // the map and holds until that node is erased; use it only under the lock.
  Node& file_node(const std::filesystem::path& path) {
    auto key = resolve(path, true);
    if (!key || nodes.at(*key).kind != FileKind::File) {
      throw std::logic_error("memory file system: no file at " + path.string());
    }
    return nodes.at(*key);
  }
};

namespace {

// Reads the bytes it was opened on, not the path, so it goes on with the old data after
// remove_file or write_atomic. Both the path given at opening and the canonical one are kept,
// since a failure may be set on either.
class MemoryRandomAccessFile final : public RandomAccessFile {
 public:
  MemoryRandomAccessFile(std::shared_ptr<MemoryFileSystem::State> state,
                         std::shared_ptr<FileData> data, std::uint64_t len,
                         std::filesystem::path opened_as, std::filesystem::path canonical)
      : state_(std::move(state)),
        data_(std::move(data)),
        len_(len),
        opened_as_(std::move(opened_as)),
        canonical_(std::move(canonical)) {}

  // Fixed at opening; bytes added in place later do not raise it and cannot be read through this
  // object.
  std::uint64_t len() const override { return len_; }

  IoResult<void> read_exact_at(std::uint64_t offset,
                               std::span<std::uint8_t> buffer) const override {
    std::lock_guard lock(state_->mu);
    // Looked up on each read, so a failure set after the file was opened still takes effect.
    for (const auto* p : {&opened_as_, &canonical_}) {
      if (auto e = state_->injected(*p, MemoryFileSystem::Op::ReadAt)) return std::unexpected(*e);
    }
    // Compared by subtraction because offset + size could wrap. With a length of 10 and a buffer
    // of 4, offset 6 passes and 7 fails.
    if (buffer.size() > len_ || offset > len_ - buffer.size()) {
      return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the end of the file"));
    }
    const auto& bytes = data_->bytes;
    // set_contents may have shortened the file since it was opened. The sum cannot wrap here, as
    // the check above keeps it within len_.
    if (offset + buffer.size() > bytes.size()) {
      return std::unexpected(
          IoError::make(IoKind::UnexpectedEof, "the file is shorter than when it was opened"));
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }

 private:
  std::shared_ptr<MemoryFileSystem::State> state_;
  std::shared_ptr<FileData> data_;
  std::uint64_t len_;
  std::filesystem::path opened_as_;
  std::filesystem::path canonical_;
};

IoError not_regular() {
  return IoError::make(IoKind::InvalidInput, "not a regular file");
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() : state_(std::make_shared<State>()) {
  // resolve can return "/" without looking it up, so nodes.at depends on this entry being there
  // from the start.
  state_->nodes["/"] = Node{FileKind::Dir, nullptr, {}, 0, 0};
}

void MemoryFileSystem::add_dir(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  if (!state_->make_dirs(std::filesystem::path("/") / path.relative_path())) {
    throw std::logic_error("memory file system: cannot create the folder " + path.string());
  }
}

void MemoryFileSystem::add_file(const std::filesystem::path& path, std::string_view contents,
                                Times times) {
  std::lock_guard lock(state_->mu);
  // The times come from the caller, not from now_ms.
  state_->place(path, Node{FileKind::File,
                           std::make_shared<FileData>(FileData{to_bytes(contents)}),
                           {},
                           times.modified_ms,
                           times.created_ms});
}

// The target is kept as text and not checked, so a test can build dangling links and loops.
void MemoryFileSystem::add_link(const std::filesystem::path& link,
                                const std::filesystem::path& target) {
  std::lock_guard lock(state_->mu);
  state_->place(link,
                Node{FileKind::Link, nullptr, target.string(), state_->now_ms, state_->now_ms});
}

void MemoryFileSystem::set_contents(const std::filesystem::path& path, std::string_view contents) {
  std::lock_guard lock(state_->mu);
  Node& node = state_->file_node(path);
  node.data->bytes = to_bytes(contents);
  node.modified_ms = state_->now_ms;
}

// Replaces both times: leaving created_ms unset removes the creation time the file had.
void MemoryFileSystem::set_times(const std::filesystem::path& path, Times times) {
  std::lock_guard lock(state_->mu);
  Node& node = state_->file_node(path);
  node.modified_ms = times.modified_ms;
  node.created_ms = times.created_ms;
}

// Affects later stamps only; existing nodes keep their times.
void MemoryFileSystem::set_now_ms(std::int64_t now_ms) {
  std::lock_guard lock(state_->mu);
  state_->now_ms = now_ms;
}

// A second error for the same path and operation replaces the first.
void MemoryFileSystem::fail(const std::filesystem::path& path, Op op, IoError error) {
  std::lock_guard lock(state_->mu);
  state_->failures.insert_or_assign({failure_key(path), op}, std::move(error));
}

void MemoryFileSystem::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

// Ignores injected failures, so a test can inspect a file whose reads are set to fail.
std::optional<std::string> MemoryFileSystem::contents(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  auto key = state_->resolve(path, true);
  if (!key) return std::nullopt;
  const Node& node = state_->nodes.at(*key);
  if (node.kind != FileKind::File) return std::nullopt;
  return std::string(node.data->bytes.begin(), node.data->bytes.end());
}

// True for a dangling link as well, since the link itself is there.
bool MemoryFileSystem::exists(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  return state_->resolve(path, false).has_value();
}

IoResult<std::vector<DirEntry>> MemoryFileSystem::read_dir(
    const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::ReadDir)) return std::unexpected(*e);
  auto key = state_->resolve(path, true);
  if (!key) return std::unexpected(key.error());
  if (state_->nodes.at(*key).kind != FileKind::Dir) return std::unexpected(os_error(ENOTDIR));
  // The closing slash keeps siblings out: for "/a", the prefix "/a/" matches "/a/b" but not "/ab".
  const std::string prefix = *key == "/" ? "/" : *key + "/";
  std::vector<DirEntry> entries;
  // Keys with a common prefix are neighbours in the sorted map, so the scan stops at the first key
  // without it. Entries come out in byte order of their names.
  for (auto it = state_->nodes.lower_bound(prefix);
       it != state_->nodes.end() && it->first.starts_with(prefix); ++it) {
    const auto name = it->first.substr(prefix.size());
    // The empty name is the root meeting its own prefix; a name with a slash lies more than one
    // level down.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    const Node& n = it->second;
    entries.push_back(
        DirEntry{name, size_of(n), n.modified_ms, n.created_ms, hidden_name(name), n.kind});
  }
  return entries;
}

IoResult<FileMeta> MemoryFileSystem::file_meta(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::FileMeta)) return std::unexpected(*e);
  auto key = state_->resolve(path, false);
  if (!key) return std::unexpected(key.error());
  const Node& n = state_->nodes.at(*key);
  // The hidden flag is judged by the resolved name, so "/a/.h/.." counts as "a".
  return FileMeta{n.modified_ms, size_of(n), n.created_ms, hidden_name(name_of(*key)), n.kind};
}

IoResult<std::filesystem::path> MemoryFileSystem::canonicalize(
    const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::Canonicalize)) return std::unexpected(*e);
  auto key = state_->resolve(path, true);
  if (!key) return std::unexpected(key.error());
  return std::filesystem::path(*key);
}

IoResult<std::shared_ptr<RandomAccessFile>> MemoryFileSystem::open_random_access(
    const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::OpenRandomAccess)) return std::unexpected(*e);
  auto key = state_->resolve(path, true);
  if (!key) return std::unexpected(key.error());
  const Node& n = state_->nodes.at(*key);
  if (n.kind != FileKind::File) return std::unexpected(not_regular());
  // The file gets the node's data pointer, not a copy, and the size as it is now becomes its fixed
  // length.
  return std::make_shared<MemoryRandomAccessFile>(state_, n.data, n.data->bytes.size(), path, *key);
}

IoResult<void> MemoryFileSystem::check_regular_file(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::CheckRegularFile)) return std::unexpected(*e);
  auto key = state_->resolve(path, true);
  if (!key) return std::unexpected(key.error());
  if (state_->nodes.at(*key).kind != FileKind::File) return std::unexpected(not_regular());
  return {};
}

IoResult<std::vector<std::uint8_t>> MemoryFileSystem::read_limited(
    const std::filesystem::path& path, std::uint64_t limit) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::ReadLimited)) return std::unexpected(*e);
  auto key = state_->resolve(path, true);
  if (!key) return std::unexpected(key.error());
  const Node& n = state_->nodes.at(*key);
  // A folder gives EISDIR here, while open_random_access and check_regular_file report it as
  // InvalidInput.
  if (n.kind != FileKind::File) return std::unexpected(os_error(EISDIR));
  // The limit is inclusive: with a limit of 10, a file of 10 bytes is returned and one of 11 is
  // refused before copying.
  if (n.data->bytes.size() > limit) {
    return std::unexpected(IoError::make(IoKind::InvalidData, "file too large"));
  }
  return n.data->bytes;
}

IoResult<void> MemoryFileSystem::write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) const {
  std::lock_guard lock(state_->mu);
  // Called only for its error: a path it refuses fails here too, ahead of an injected failure. The
  // temporary path itself goes unused.
  if (auto temp = atomic_temp_path(path); !temp) return std::unexpected(temp.error());
  if (auto e = state_->injected(path, Op::WriteAtomic)) return std::unexpected(*e);
  auto where = state_->parent_and_name(path);
  if (!where) return std::unexpected(where.error());
  const auto key = child_key(where->first, where->second);
  // The final name is not followed, so writing to a link replaces the link with a file and leaves
  // its target alone, as a rename does.
  if (const Node* old = state_->find(key); old != nullptr && old->kind == FileKind::Dir) {
    return std::unexpected(os_error(EISDIR));
  }
  // A fresh node, as a rename puts a new file in place: readers of the old one keep it.
  state_->nodes[key] = Node{FileKind::File,
                            std::make_shared<FileData>(FileData{{bytes.begin(), bytes.end()}}),
                            {},
                            state_->now_ms,
                            state_->now_ms};
  return {};
}

IoResult<void> MemoryFileSystem::create_dir_all(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::CreateDirAll)) return std::unexpected(*e);
  return state_->make_dirs(path);
}

IoResult<void> MemoryFileSystem::remove_file(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->injected(path, Op::RemoveFile)) return std::unexpected(*e);
  // The final link is not followed, so removing a link leaves its target in place.
  auto key = state_->resolve(path, false);
  if (!key) return std::unexpected(key.error());
  if (state_->nodes.at(*key).kind == FileKind::Dir) return std::unexpected(os_error(EISDIR));
  // Drops only the node's hold on the bytes; files already opened keep theirs.
  state_->nodes.erase(*key);
  return {};
}

}  // namespace ferrun_core::fs
