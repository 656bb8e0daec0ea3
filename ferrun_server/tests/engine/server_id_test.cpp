// The server id file: a valid id is kept as it is, anything else is replaced and saved,
// and an id that cannot be saved still serves this run with a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/engine/server_id.hpp"

namespace ferrun_server::engine::server_id_test {
namespace {

// Binary mode keeps line ends as stored, so contents compare byte for byte. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces existing content. The stream closes on return, so the bytes are in the file before the
// code under test opens it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(ServerId, MadeOnceAndKeptAcrossStarts) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem fs;
  // The "data" folder does not exist yet, so the first call has to create it as well as the file.
  const auto path = dir.path() / "data" / "server_id";
  const auto first = server_id_load_or_create(fs, path, "PC");
  EXPECT_TRUE(is_valid_server_id(first.server_id)) << first.server_id;
  EXPECT_FALSE(first.warning);
  EXPECT_EQ(first.default_device_name, "PC");
  // The file holds the bare id, with no line end added.
  EXPECT_EQ(read_file(path), first.server_id);

  const auto second = server_id_load_or_create(fs, path, "PC");
  EXPECT_EQ(second.server_id, first.server_id);
  EXPECT_FALSE(second.warning);
}

TEST(ServerId, StoredContentTable) {
  struct Case {
    const char* what;
    std::string stored;
    bool kept;
  };
  // Blanks around an id are ignored when reading but left in the file: the third row gives an
  // 8-character id while its 12 bytes stay as they are. The row with the 0xff byte passes its
  // length, 8 digits plus that byte.
  const Case cases[] = {
      {"eight lower-case hex digits", "0a1b2c3d", true},
      {"with a line end", "0a1b2c3d\n", true},
      {"with blanks around", " \t0a1b2c3d\r\n", true},
      {"upper-case hex", "0A1B2C3D", false},
      {"nine characters", "0a1b2c3d4", false},
      {"seven characters", "0a1b2c3", false},
      {"not hexadecimal", "0a1b2c3g", false},
      {"not UTF-8", std::string("0a1b2c3d\xff", 9), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ferrun_core::testing::TempDir dir;
    ferrun_core::fs::RealFileSystem fs;
    const auto path = dir.path() / "server_id";
    write_file(path, c.stored);
    const auto id = server_id_load_or_create(fs, path, "PC");
    // Holds for replaced ids too, because an unusable stored value is no reason to warn as long as
    // the new one can be saved.
    EXPECT_FALSE(id.warning);
    EXPECT_TRUE(is_valid_server_id(id.server_id));
    if (c.kept) {
      EXPECT_EQ(id.server_id, "0a1b2c3d");
      EXPECT_EQ(read_file(path), c.stored) << "a valid id is not rewritten";
    } else {
      // For the upper-case row this shows that the stored id is replaced, not converted to lower
      // case.
      EXPECT_NE(id.server_id, "0a1b2c3d");
      EXPECT_EQ(read_file(path), id.server_id);
    }
  }
}

TEST(ServerId, UnsavableIdStillServesThisRun) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem fs;
  // The data folder cannot be made: a file stands where it should be.
  write_file(dir.path() / "data", "not a folder");
  const auto id = server_id_load_or_create(fs, dir.path() / "data" / "server_id", "Den");
  EXPECT_TRUE(is_valid_server_id(id.server_id));
  EXPECT_EQ(id.default_device_name, "Den");
  ASSERT_TRUE(id.warning);
  const std::string prefix = "The server id could not be saved (";
  const std::string suffix = "); headsets will see this PC as a new server after a restart";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(id.warning->rfind(prefix, 0), 0u) << *id.warning;
  // Strictly greater, so at least one character of error text lies between the two parts. Stopping
  // here also keeps the subtraction below from wrapping around on a short warning.
  ASSERT_GT(id.warning->size(), prefix.size() + suffix.size())
      << "the error sits inside the parentheses";
  EXPECT_EQ(id.warning->substr(id.warning->size() - suffix.size()), suffix);
}

// No file is involved, so the difference comes from the generator itself.
TEST(ServerId, GeneratedIdsDiffer) {
  const auto a = server_id_generate();
  const auto b = server_id_generate();
  EXPECT_TRUE(is_valid_server_id(a));
  EXPECT_TRUE(is_valid_server_id(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ferrun_server::engine::server_id_test
