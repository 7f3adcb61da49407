// Arbitrary command lines. The packer's date and count arguments go through
// ParseRunArguments, which the driver calls between reading the
// configuration and the banner; the first argument, which both programs map
// to a host path, goes through the drive mapping, which must never climb
// out of the directory that stands for the drive.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expect.h"
#include "dos_files.h"
#include "packer.h"
#include "reference.h"
#include "text_utils.h"

namespace {


std::string driveRoot;  // stands for C:

bool Under(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

void CheckRunArguments(const std::vector<std::string_view>& arguments) {
  // The latest cut-off date the packer takes when today is 1 May 2024.
  const taldor::DateOrder limit = taldor::OrderOfDate(123, 5, 1);
  const std::string_view second = arguments[1];
  std::optional<std::string_view> third;
  if (arguments.size() == 3) third = arguments[2];
  molvarin::RunParameters parameters;
  const bool accepted = molvarin::ParseRunArguments(second, third, limit, &parameters);

  bool expected = true;
  std::int32_t count = molvarin::kNoCountRule;
  const bool date = !second.empty() && (second[0] == 'D' || second[0] == 'd');
  if (date) {
    const std::string_view key = second.substr(1, 6);
    expected = key.size() == 6 && key.find_first_not_of("0123456789") == std::string_view::npos;
    if (expected) {
      // Years 84-99 are 1984-1999, 00-83 2000-2083; month and day as written.
      const auto digits = [&](std::size_t i) { return (key[i] - '0') * 10 + (key[i + 1] - '0'); };
      const int year = digits(0) >= 84 ? 1900 + digits(0) : 2000 + digits(0);
      expected = year * 10000 + digits(2) * 100 + digits(4) <= 20230501;
    }
    if (accepted) EXPECT_OR_ABORT(parameters.dateRuleGiven && parameters.cutOffDate == key);
  } else {
    const auto n = fuzz::ReferenceNumber(second);
    expected = n && *n >= 1000 && *n <= 40000;
    if (n) count = *n;
  }
  if (expected && third) {
    const auto n = fuzz::ReferenceNumber(*third);
    expected = n && *n >= 1000 && *n <= 40000;
    if (n) count = *n;
  }
  EXPECT_OR_ABORT(accepted == expected);
  if (accepted) {
    EXPECT_OR_ABORT(parameters.maxMessages == count);
    EXPECT_OR_ABORT(parameters.dateRuleGiven == date);
  }
}

void CheckPath(std::string_view argument) {
  const std::string host = dos::ConfigArgumentPath(argument);
  const bool drive = argument.size() >= 2 && argument[1] == ':';
  const bool onC = drive && (argument[0] == 'C' || argument[0] == 'c');
  if (!onC) EXPECT_OR_ABORT(host == argument || drive);
  for (bool forCreate : {false, true}) {
    std::string resolved;
    if (onC && dos::ResolveDosPath(argument, forCreate, &resolved)) EXPECT_OR_ABORT(Under(resolved, driveRoot));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/taldor-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  driveRoot = pattern;
  std::filesystem::create_directories(driveRoot + "/TALDOR/Sub");
  std::filesystem::create_directories(driveRoot + "/other");
  ::setenv("TALDOR_DRIVE_C", driveRoot.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(driveRoot, ignored);
  });
  return 0;
}

// The input: the arguments, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> arguments;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      arguments.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  if (arguments.size() > 4) return 0;
  // The packer takes two or three; with any other number it stops before
  // reading anything, as sellwick does with any number but one.
  if (arguments.size() == 2 || arguments.size() == 3) CheckRunArguments(arguments);
  CheckPath(arguments[0]);
  return 0;
}
