#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

TextFile::~TextFile() {
  if (IsOpen()) Close();
}

bool TextFile::OpenAppend(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, false, &host)) return false;
  path_ = host;
  int planned = 0;
  if (FaultPlanned("logopen", path_, &planned)) return SetError("open", path_, planned);
  fd_ = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return SetError("open", path_, errno);
  return true;
}

bool TextFile::Create(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, true, &host)) return false;
  path_ = host;
  int planned = 0;
  if (FaultPlanned("logopen", path_, &planned)) return SetError("create", path_, planned);
  fd_ = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) return SetError("create", path_, errno);
  return true;
}

bool TextFile::WriteLine(std::string_view bytes) {
  if (!IsOpen()) return SetError("write", path_, EBADF);
  int planned = 0;
  if (FaultPlanned("logwrite", path_, &planned)) return SetError("write", path_, planned);
  std::string line(bytes);
  line += "\r\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SetError("write", path_, errno);
    }
    if (w == 0) return SetError("write", path_, ENOSPC);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

bool TextFile::Close() {
  if (!IsOpen()) return SetError("close", path_, EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || SetError("close", path_, errno);
}

}  // namespace dos
