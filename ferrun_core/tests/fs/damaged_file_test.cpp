#include "ferrun_core/fs/damaged_file.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::fs {
namespace {

using Op = MemoryFileSystem::Op;

TEST(SetAside, KeepsTheBytesAndRemovesTheOriginal) {
  ferrun_core::testing::TempDir dir;
  RealFileSystem fs;
  const auto path = dir / "settings.json";
  ferrun_core::testing::write_file(path, "{broken");
  ferrun_core::testing::write_file(dir / "settings.json.bad", "an older one");
  auto bad = set_aside_damaged_file(fs, path, as_byte_span("{broken"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, dir / "settings.json.bad");
  EXPECT_EQ(ferrun_core::testing::read_file(*bad), "{broken");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SetAside, FirstFailureIsReturned) {
  const IoError eio = IoError::from_errno(EIO);
  struct Case {
    const char* name;
    std::filesystem::path failing;
    Op op;
    bool original_left;
    bool copy_left;
  };
  const Case cases[] = {
      {"copy fails", "/c/s.json.bad", Op::WriteAtomic, true, false},
      {"deletion fails", "/c/s.json", Op::RemoveFile, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.add_file("/c/s.json", "damaged");
    fs.fail(c.failing, c.op, eio);
    auto r = set_aside_damaged_file(fs, "/c/s.json", as_byte_span("damaged"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_EQ(fs.exists("/c/s.json"), c.original_left);
    EXPECT_EQ(fs.exists("/c/s.json.bad"), c.copy_left);
  }
  MemoryFileSystem fs;
  EXPECT_EQ(set_aside_damaged_file(fs, "/c/", as_byte_span("x")).error().text(),
            "a file path needs a file name");
  EXPECT_FALSE(fs.exists("/c/.bad"));
}

}  // namespace
}  // namespace ferrun_core::fs
