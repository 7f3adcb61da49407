// What the platform's files share inside the layer: failure records, name
// matching and host path helpers. Not for the programs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos_files.h"

namespace dos {

FileIdentity IdentityOf(const struct stat& st);

// Records a failure for LastError and errno; always false.
bool SetError(const char* operation, const std::string& path, int error);

char UpperAscii(char c);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
std::string ParentDirectory(const std::string& path);
// The host path with the last name as the program spells it, unlooked-for:
// right when an entry of exactly that name exists.
bool ResolveAsNamed(std::string_view dosPath, std::string* hostPath);
// The host directory that stands for a drive, or false when it is unmapped.
bool DriveRoot(char letter, std::string* root);

// One line on standard error for a failing open, create, rename or delete:
// the host path and the cause. A holder of -1 is another process whose pid
// the lock does not tell; 0 is none known.
// Work behind for a descriptor: the file given its mode, flushed and closed;
// the file and its name checked against what it was; the file closed.
void SyncAndCloseBehind(int fd, const std::string& hostPath, std::uint32_t mode);
void VerifyBehind(int fd, const std::string& hostPath, const FileIdentity& identity);
void CloseBehind(int fd, const std::string& hostPath);

void ReportFailure(const char* operation, const std::string& hostPath, int error);
void ReportHeld(const char* operation, const std::string& hostPath, int holder);

// Other processes that have a file of (device, inode) open.
struct Holder {
  std::size_t file = 0;  // position in the list asked for
  int pid = 0;
  std::string command;
};
std::vector<Holder> ScanHolders(const std::vector<FileIdentity>& files);

}  // namespace dos
