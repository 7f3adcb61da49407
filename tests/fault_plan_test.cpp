// The test-only fault plan: the n-th system call of a kind on a matching file fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "dos_files.h"
#include "run_program.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// The plan is read once, at its first use: every case of this program's plan
// is set here.
TEST(FaultPlan, FailsTheNamedSystemCallsOnly) {
  TempDir temp;
  // 400 headers: more than the first read of a file takes (16 KiB).
  WriteFile(temp.path() / "MESSAGE.05", std::string(62 * 400, 'x'));
  WriteFile(temp.path() / "MINDEX.05", std::string(8, 'x'));
  ::setenv("TALDOR_FAULTS",
           "read:message.*:2,write:MINDEX.05:1+:ENOSPC,rename:MTEXT.*:1,write:MTEXT.06:1:ENOSPC,"
           "close:MINDEX.06:1,sync:MESSAGE.06:1",
           1);
  ::setenv("TALDOR_DRIVE_C", temp.path().c_str(), 1);
  dos::InferDriveRoot("", "");

  // Reads: the second read of the file fails, the records its first brought in don't.
  dos::RecordFile headers, index;
  ASSERT_TRUE(headers.Open("C:\\MESSAGE.05", 62, dos::kOpenDenyAll));
  unsigned char record[62];
  const std::uint64_t inFirstRead = 16 * 1024 / 62;
  for (std::uint64_t r = 0; r < inFirstRead; ++r) ASSERT_TRUE(headers.Read(record)) << r;
  EXPECT_FALSE(headers.Read(record));
  EXPECT_EQ(dos::LastError().error, EIO);
  EXPECT_TRUE(headers.Read(record));  // the third

  // A write in place fails where it is made, and every later one.
  ASSERT_TRUE(index.Open("C:\\MINDEX.05", 2, dos::kOpenDenyAll));
  EXPECT_TRUE(index.Read(record));
  EXPECT_FALSE(index.Write(record));
  EXPECT_EQ(dos::LastError().error, ENOSPC);
  EXPECT_FALSE(index.Write(record));

  WriteFile(temp.path() / "MTEXT.05", "t");
  EXPECT_FALSE(dos::RenameFile("C:\\MTEXT.05", "C:\\PACK_MT.05"));
  EXPECT_TRUE(dos::RenameFile("C:\\MTEXT.05", "C:\\PACK_MT.05"));

  // A new file's writes collect in its buffer: the failure comes at the
  // flush, and nothing of it reached the file.
  dos::RecordFile text;
  ASSERT_TRUE(text.Create("C:\\MTEXT.06", 1));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(text.Write("y"));
  EXPECT_FALSE(text.Close());
  EXPECT_EQ(dos::LastError().error, ENOSPC);
  EXPECT_STREQ(dos::LastError().operation, "write");
  EXPECT_EQ(ReadFile(temp.path() / "MTEXT.06"), "");

  // A failed close lets its descriptor go all the same.
  const std::size_t before = OpenDescriptors();
  dos::RecordFile closing;
  ASSERT_TRUE(closing.Create("C:\\MINDEX.06", 2));
  ASSERT_TRUE(closing.Write("ab"));
  EXPECT_FALSE(closing.Close());
  EXPECT_STREQ(dos::LastError().operation, "close");
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadFile(temp.path() / "MINDEX.06"), "ab");

  // The flush to the disk, where the buffer was written first.
  dos::RecordFile synced;
  ASSERT_TRUE(synced.Create("C:\\MESSAGE.06", 62));
  ASSERT_TRUE(synced.Write(record));
  EXPECT_FALSE(synced.Sync());
  EXPECT_STREQ(dos::LastError().operation, "sync");
  EXPECT_EQ(ReadFile(temp.path() / "MESSAGE.06").size(), 62u);
  EXPECT_TRUE(synced.Sync());
}

}  // namespace
