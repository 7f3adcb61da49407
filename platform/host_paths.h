// What the platform's files share inside the layer: failure records, name
// matching and host path helpers. Not for the programs.
#pragma once

#include <string>
#include <string_view>

#include "dos_files.h"

namespace dos {

// Records a failure for LastError and errno; always false.
bool SetError(const char* operation, const std::string& path, int error);

char UpperAscii(char c);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
std::string ParentDirectory(const std::string& path);
// The host directory that stands for a drive, or false when it is unmapped.
bool DriveRoot(char letter, std::string* root);

}  // namespace dos
