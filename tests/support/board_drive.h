// A generated board on a drive of its own: <temp>/drive stands for drive C
// (TALDOR_DRIVE_C), and the programs run from <temp>/run, where molvarin
// keeps its log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "boardgen.h"
#include "run_program.h"

namespace testing_support {

struct BoardDrive {
  TempDir temp;
  std::filesystem::path drive = temp.path() / "drive";
  std::filesystem::path run = temp.path() / "run";
  boardgen::Board board;

  explicit BoardDrive(std::uint32_t seed) {
    board.seed = seed;
    std::filesystem::create_directories(run);
  }

  void Write() { ASSERT_TRUE(boardgen::WriteBoard(board, drive)); }

  std::filesystem::path Main() const { return boardgen::MainDirectoryPath(board, drive); }
  std::filesystem::path ConfigPath() const { return boardgen::ConfigPath(board, drive); }
  std::filesystem::path File(const std::string& base, int conference) const {
    return boardgen::ConferenceFilePath(board, drive, base, conference);
  }
  std::filesystem::path Users() const { return boardgen::UsersPath(board, drive); }

  std::map<std::string, std::string> Environment() const { return {{"TALDOR_DRIVE_C", drive.string()}}; }
  // The configuration file, then the packer's rules.
  std::vector<std::string> Arguments(const std::vector<std::string>& rules) const {
    std::vector<std::string> arguments = {ConfigPath().string()};
    arguments.insert(arguments.end(), rules.begin(), rules.end());
    return arguments;
  }

  // molvarin on this board with the keys on standard input; NO_COLOR is
  // unset, as on an operator's screen.
  RunOptions MolvarinOptions(const std::vector<std::string>& rules, const std::string& keys) const {
    RunOptions options;
    options.arguments = Arguments(rules);
    options.input = keys;
    options.workingDirectory = run;
    options.environment = Environment();
    options.unset = {"NO_COLOR"};
    return options;
  }
  RunResult Run(const std::vector<std::string>& rules, const std::string& keys = "Y") const {
    return RunProgram(MolvarinPath(), MolvarinOptions(rules, keys));
  }

  std::string Log() const { return ReadFile(run / "MOLVARIN.LOG"); }

  // Every file on the drive, by its path below the drive's root.
  std::map<std::string, std::string> DriveFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive)) {
      if (entry.is_regular_file())
        files[std::filesystem::relative(entry.path(), drive).string()] = ReadFile(entry.path());
    }
    return files;
  }
};

}  // namespace testing_support
