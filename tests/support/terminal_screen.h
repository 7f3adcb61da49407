// What a terminal shows of a program's output: the bytes read from the
// master side of a pseudo-terminal played onto lines of cells, the way a
// terminal of that width would (CR, LF, BS move the cursor, a character in
// the last column wraps the next one, ESC [ ... sequences draw nothing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

struct TerminalScreen {
  std::vector<std::string> lines;  // each line's cells joined, trailing spaces dropped
  bool wrapped = false;            // some text ran past the last column
  int rawControls = 0;             // control bytes other than CR, LF, BS, ESC sequences
  int bareEscapes = 0;             // ESC not followed by '['
};

inline TerminalScreen PlayOnTerminal(const std::string& bytes, std::size_t columns = 80) {
  std::vector<std::vector<std::string>> cells(1);
  std::size_t row = 0, col = 0;
  TerminalScreen screen;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1B) {
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        if (end < bytes.size() && bytes[end] == 'J') {
          cells.assign(1, {});
          row = col = 0;
        }
        if (end < bytes.size() && bytes[end] == 'H') row = col = 0;
        i = end + 1;
      } else {
        ++screen.bareEscapes;
        ++i;
      }
      continue;
    }
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      ++row;
      if (cells.size() <= row) cells.resize(row + 1);
      ++i;
      continue;
    }
    if (c == '\b') {
      if (col > 0) --col;
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ++screen.rawControls;
      ++i;
      continue;
    }
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (col >= columns) {
      screen.wrapped = true;
      ++row;
      col = 0;
      if (cells.size() <= row) cells.resize(row + 1);
    }
    std::vector<std::string>& line = cells[row];
    if (line.size() <= col) line.resize(col + 1, " ");
    line[col] = bytes.substr(i, length);
    ++col;
    i += length;
  }
  for (const auto& line : cells) {
    std::string text;
    for (const auto& cell : line) text += cell;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    screen.lines.push_back(text);
  }
  return screen;
}

}  // namespace testing_support
