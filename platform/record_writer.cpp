// A record file's writes: buffered for a new file or a pass that rewrites
// whole runs of records, straight to the file where it is changed in place;
// and the pool of buffers the files share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics.h"
#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"
#include "record_buffers.h"

namespace dos {
namespace {

// Written bytes of a created file, or of one changed in one pass, whose
// writeback is started at once, so the disk works while the program goes on
// and the closing flush waits less.
constexpr std::uint64_t kWritebackStep = 1024 * 1024;

// Buffers of closed record files, kept for the next one of their kind: a run
// opens hundreds of files one after another, and each new buffer would cost
// the system a mapping and its first touches. Never freed, so no order of
// destruction matters; no more are kept than were ever in use at once.
constexpr int kSpareBuffers = 8;
struct SparePool {
  std::uint8_t* buffers[kSpareBuffers];
  int count = 0;
};
SparePool spares, newFileSpares;

}  // namespace

std::unique_ptr<std::uint8_t[]> TakeBuffer(bool newFile) {
  SparePool& pool = newFile ? newFileSpares : spares;
  if (pool.count > 0) return std::unique_ptr<std::uint8_t[]>(pool.buffers[--pool.count]);
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[newFile ? kNewFileBufferSize : kBufferSize]);
}

void GiveBackBuffer(std::unique_ptr<std::uint8_t[]> buffer, bool newFile) {
  if (!buffer) return;
  SparePool& pool = newFile ? newFileSpares : spares;
  if (pool.count < kSpareBuffers) pool.buffers[pool.count++] = buffer.release();
}

bool RecordFile::EnsureBuffer() {
  if (!buffer_) {
    bufferIsNew_ = created_;
    buffer_ = TakeBuffer(bufferIsNew_);
  }
  return true;
}

bool RecordFile::WriteAt(const std::uint8_t* src, std::uint64_t n, std::uint64_t at) {
  const std::uint64_t end = std::max(written_.size, at + n);
  while (n > 0) {
    ssize_t w = PlannedToFail("write", path_) ? -1 : ::pwrite(fd_, src, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write", errno);
    }
    if (w == 0) return Fail("write", ENOSPC);
    src += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::uint64_t>(w);
  }
  // A new file as this program left it, for the checks before it is handed
  // to the board (one fstat per buffer written); longer than this program
  // made it, another process wrote to it.
  if (created_) {
    if (!HeldIdentity(fd_, &written_)) return Fail("stat", errno);
    if (written_.size != end) return WrittenByAnother();
  }
  return true;
}

bool RecordFile::WrittenByAnother() {
  Diagnostic(std::string(program_invocation_short_name) + ": " + path_ +
             " changed while this program wrote it (another process wrote to it); nothing of its conference was deleted");
  NoteCauseSaid(path_);
  return Fail("written", ESTALE);
}

bool RecordFile::FlushBuffer() {
  if (dirtyLow_ < dirtyHigh_ &&
      !WriteAt(buffer_.get() + (dirtyLow_ - windowStart_), dirtyHigh_ - dirtyLow_, dirtyLow_)) {
    // A failed write is not tried again, at a later flush or the close: what
    // it held is dropped, so the records it did not reach keep their old
    // bytes, and the window no longer stands for the file.
    const IoError failed = LastError();
    dirtyLow_ = dirtyHigh_ = 0;
    windowLength_ = 0;
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    return SetError(failed.operation, failed.path, failed.error);
  }
  if (dirtyHigh_ > 0) StartWriteback(dirtyHigh_);
  dirtyLow_ = dirtyHigh_ = 0;
  return true;
}

void RecordFile::StartWriteback(std::uint64_t writtenTo) {
  // Only a hint: a failure shows at the flush that follows.
  if (!(created_ || readThrough_) || writtenTo < writebackFrom_ + kWritebackStep) return;
  ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_),
                    static_cast<off_t>(writtenTo - writebackFrom_), SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = writtenTo;
}

bool RecordFile::WriteBytes(const std::uint8_t* src, std::uint64_t n) {
  EnsureBuffer();
  if (!created_) wroteInPlace_ = true;
  if (!bufferWrites_) {
    // In place: straight to the file, so each write is checked where it is
    // made; the read window keeps what was written.
    if (!WriteAt(src, n, pos_)) {
      windowLength_ = 0;  // part of it may have reached the file
      return false;
    }
    std::uint64_t windowEnd = windowStart_ + windowLength_;
    std::uint64_t lo = std::max(pos_, windowStart_), hi = std::min(pos_ + n, windowEnd);
    if (lo < hi) std::memcpy(buffer_.get() + (lo - windowStart_), src + (lo - pos_), hi - lo);
    pos_ += n;
    size_ = std::max(size_, pos_);
    return true;
  }
  std::uint64_t windowEnd = windowStart_ + windowLength_;
  const std::uint64_t capacity = bufferIsNew_ ? kNewFileBufferSize : kBufferSize;
  bool fits = pos_ >= windowStart_ && pos_ <= windowEnd && pos_ + n <= windowStart_ + capacity;
  if (!fits) {
    if (!FlushBuffer()) return false;
    if (n >= capacity) {
      windowLength_ = 0;
      if (!WriteAt(src, n, pos_)) return false;
      pos_ += n;
      size_ = std::max(size_, pos_);
      StartWriteback(pos_);
      return true;
    }
    windowStart_ = pos_;
    windowLength_ = 0;
  }
  std::memcpy(buffer_.get() + (pos_ - windowStart_), src, n);
  std::uint64_t lo = pos_, hi = pos_ + n;
  if (dirtyLow_ == dirtyHigh_) {
    dirtyLow_ = lo;
    dirtyHigh_ = hi;
  } else if (lo <= dirtyHigh_ && hi >= dirtyLow_) {
    dirtyLow_ = std::min(dirtyLow_, lo);
    dirtyHigh_ = std::max(dirtyHigh_, hi);
  } else {
    // Not adjacent: what lies between is not ours to write.
    std::uint64_t keepLow = lo, keepHigh = hi;
    if (!FlushBuffer()) return false;
    dirtyLow_ = keepLow;
    dirtyHigh_ = keepHigh;
  }
  pos_ = hi;
  windowLength_ = std::max(windowLength_, hi - windowStart_);
  size_ = std::max(size_, pos_);
  return true;
}

bool RecordFile::Write(const void* record) {
  if (!IsOpen()) return Fail("write", EBADF);
  return WriteBytes(static_cast<const std::uint8_t*>(record), recordSize_);
}

bool RecordFile::WriteBlock(const void* buffer, std::uint32_t count, std::uint32_t* moved) {
  *moved = 0;
  if (!IsOpen()) return Fail("write", EBADF);
  if (!WriteBytes(static_cast<const std::uint8_t*>(buffer),
                  static_cast<std::uint64_t>(count) * recordSize_))
    return false;
  *moved = count;
  return true;
}

bool RecordFile::WriteWithin(std::uint64_t record, std::uint32_t offset, const void* bytes, std::uint32_t n) {
  if (!IsOpen()) return Fail("write", EBADF);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  if (offset > recordSize_ || n > recordSize_ - offset || record > kLimit / recordSize_) return Fail("write", EINVAL);
  if (!FlushBuffer()) return false;
  if (!created_) wroteInPlace_ = true;
  const std::uint64_t at = record * recordSize_ + offset;
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  if (!WriteAt(src, n, at)) {
    windowLength_ = 0;  // part of it may have reached the file
    return false;
  }
  // The read window keeps what was written.
  const std::uint64_t windowEnd = windowStart_ + windowLength_;
  const std::uint64_t lo = std::max(at, windowStart_), hi = std::min(at + n, windowEnd);
  if (buffer_ && lo < hi) std::memcpy(buffer_.get() + (lo - windowStart_), src + (lo - at), hi - lo);
  size_ = std::max(size_, at + n);
  return true;
}

bool RecordFile::ReleaseBuffer() {
  if (!IsOpen()) return Fail("flush", EBADF);
  const bool ok = FlushBuffer();
  windowLength_ = 0;
  if (ok) GiveBackBuffer(std::move(buffer_), bufferIsNew_);
  return ok;
}

}  // namespace dos
