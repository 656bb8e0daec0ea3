// Which folder entries are videos the library takes in, which subfolders a walk leaves out,
// and the shared normal forms of file names and path texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::rules {

enum class CandidateVerdict : std::uint8_t {
  InvalidName,
  Hidden,
  Temporary,
  SystemFile,
  PartialDownload,
  NoExtension,
  NotMedia,
  Empty,
  PartialSibling,
  Candidate,
};

struct CandidateResult {
  CandidateVerdict verdict = CandidateVerdict::InvalidName;
  bool is_candidate = false;
  bool operator==(const CandidateResult&) const = default;
};

// The folded, normalised names of the entries of one folder.
using NameSet = std::unordered_set<std::string>;

CandidateResult media_candidate_verdict(std::string_view name, bool skip_empty, std::uint64_t size,
                                        const NameSet& siblings, bool hidden);

bool folder_is_skipped(std::string_view name);

// NFC without trailing dots and spaces; a name made only of those comes back as its NFC form.
std::string normalize_file_name(std::string_view name);

struct SplitName {
  std::string stem;
  std::string extension;  // folded
  bool operator==(const SplitName&) const = default;
};
// None without a "." or when the only one starts the name.
std::optional<SplitName> split_extension(std::string_view name);

// The comparison form of an absolute POSIX path: "/" followed by the components without
// empty and "." ones. None for a relative path or one with a ".." component. Components keep
// their bytes: on a case- and normalisation-sensitive file system two spellings are two files.
std::optional<std::string> path_text_normalize(std::string_view path);

// Adds the folded normalised name of one entry; names that are not UTF-8 are left out.
void name_set_insert(std::string_view name, NameSet& set);
void name_set_extend_from_dir_entries(std::span<const fs::DirEntry> entries, NameSet& set);

// Any list of file records with a `name` member.
template <class Files>
void name_set_extend_from_files(const Files& files, NameSet& set) {
  for (const auto& file : files) name_set_insert(file.name, set);
}

}  // namespace ferrun_core::rules
