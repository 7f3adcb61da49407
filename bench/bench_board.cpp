// bench_board: the benchmark's sample board. It is the sample board of the
// generator (tools/boardgen.h) with one change: its texts are of mixed sizes,
// mostly short with one in every --long-every running up to --long-max bytes,
// as message bases are. A plain uniform spread up to 60000 bytes would put
// too few messages into each conference for the packer's rules to apply.
//
// Prints the configuration file's host path, then a line
// "text_bytes N messages N" with what the board holds.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "boardgen.h"

namespace {

void Usage() {
  std::cerr << "usage: bench_board --out DIR [--seed N] [--conferences N] [--messages N]\n"
               "                   [--users N] [--killed N] [--filedir N]\n"
               "                   [--short-max N] [--long-max N] [--long-every N]\n";
}

bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  boardgen::SampleOptions options;
  options.conferences = 100;
  options.messagesPerConference = 2162;
  options.users = 20000;
  options.killedUsers = 300;
  options.fileDirRecords = 10000;
  options.minTextBytes = 0;
  long long shortMax = 4000, longMax = 60000, longEvery = 10;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "bench_board: " << flag << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    long long number = 0;
    const auto numeric = [&](long long low, long long high) {
      if (ParseNumber(value, low, high, &number)) return true;
      std::cerr << "bench_board: " << flag << " wants a number from " << low << " to " << high
                << ", not \"" << value << "\"\n";
      return false;
    };
    if (flag == "--out") {
      out = value;
    } else if (flag == "--seed") {
      if (!numeric(0, 0xFFFFFFFFLL)) return 2;
      options.seed = static_cast<std::uint32_t>(number);
    } else if (flag == "--conferences") {
      if (!numeric(0, 225)) return 2;
      options.conferences = static_cast<int>(number);
    } else if (flag == "--messages") {
      if (!numeric(0, boardgen::kMaxSampleMessages)) return 2;
      options.messagesPerConference = static_cast<int>(number);
    } else if (flag == "--users") {
      if (!numeric(0, 40000)) return 2;
      options.users = static_cast<int>(number);
    } else if (flag == "--killed") {
      if (!numeric(0, 40000)) return 2;
      options.killedUsers = static_cast<int>(number);
    } else if (flag == "--filedir") {
      if (!numeric(0, 10000000)) return 2;
      options.fileDirRecords = static_cast<int>(number);
    } else if (flag == "--short-max") {
      if (!numeric(0, 65535)) return 2;
      shortMax = number;
    } else if (flag == "--long-max") {
      if (!numeric(0, 65535)) return 2;
      longMax = number;
    } else if (flag == "--long-every") {
      if (!numeric(1, 1000000)) return 2;
      longEvery = number;
    } else {
      std::cerr << "bench_board: unknown option " << flag << '\n';
      Usage();
      return 2;
    }
  }
  if (out.empty() || shortMax > longMax) {
    Usage();
    return 2;
  }
  options.maxTextBytes = static_cast<std::size_t>(shortMax);
  boardgen::Board board = boardgen::MakeSampleBoard(options);

  // Lengthen every long-every-th text (seeded), repeating its own words so it
  // still reads like a message.
  boardgen::Random random(options.seed ^ 0xB5E7C4A1U);
  std::uint64_t textBytes = 0, messages = 0;
  for (boardgen::Conference& conference : board.conferences) {
    for (boardgen::Message& message : conference.messages) {
      if (!message.text.empty() && random.Below(static_cast<std::uint32_t>(longEvery)) == 0) {
        const std::size_t length =
            static_cast<std::size_t>(shortMax) +
            random.Below(static_cast<std::uint32_t>(longMax - shortMax + 1));
        const std::size_t had = message.text.size();
        message.text.resize(length);
        for (std::size_t k = had; k < length; ++k) message.text[k] = message.text[k % had];
      }
      textBytes += message.text.size();
      ++messages;
    }
  }
  if (!boardgen::WriteBoard(board, out)) return 1;
  std::cout << boardgen::ConfigPath(board, out).string() << '\n';
  std::cout << "text_bytes " << textBytes << " messages " << messages << '\n';
  return 0;
}
