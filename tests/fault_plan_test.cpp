// The test-only fault plan: the n-th operation of a kind on a matching file fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "dos_files.h"
#include "run_program.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(FaultPlan, FailsTheNamedOperationsOnly) {
  TempDir temp;
  WriteFile(temp.path() / "MESSAGE.05", std::string(62 * 4, 'x'));
  WriteFile(temp.path() / "MINDEX.05", std::string(8, 'x'));
  // Read before the plan is first consulted: it is taken once.
  ::setenv("TALDOR_FAULTS", "read:message.*:2,write:MINDEX.05:1+:ENOSPC,rename:MTEXT.*:1", 1);
  ::setenv("TALDOR_DRIVE_C", temp.path().c_str(), 1);
  dos::InferDriveRoot("", "");
  dos::RecordFile headers, index;
  ASSERT_TRUE(headers.Open("C:\\MESSAGE.05", 62, dos::kOpenDenyAll));
  ASSERT_TRUE(index.Open("C:\\MINDEX.05", 2, dos::kOpenDenyAll));
  unsigned char record[62];
  EXPECT_TRUE(headers.Read(record));
  EXPECT_FALSE(headers.Read(record));
  EXPECT_EQ(dos::LastError().error, EIO);
  EXPECT_TRUE(headers.Read(record));
  EXPECT_TRUE(index.Read(record));
  EXPECT_FALSE(index.Write(record));
  EXPECT_EQ(dos::LastError().error, ENOSPC);
  EXPECT_FALSE(index.Write(record));  // and every later one
  WriteFile(temp.path() / "MTEXT.05", "t");
  EXPECT_FALSE(dos::RenameFile("C:\\MTEXT.05", "C:\\PACK_MT.05"));
  EXPECT_TRUE(dos::RenameFile("C:\\MTEXT.05", "C:\\PACK_MT.05"));
}

}  // namespace
