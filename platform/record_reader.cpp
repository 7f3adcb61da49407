// A record file's reads, through a window that grows with what the file
// has read so far.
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

constexpr std::uint64_t kFirstWindow = 16 * 1024;  // a file's first read
// The least a later window reads: a read costs about as much as copying 14 KiB
// more, so smaller windows would cost more than they save.
constexpr std::uint64_t kLeastStep = 32 * 1024;
constexpr std::uint64_t kDirectRead = 32 * 1024;   // reads this large skip the buffer

}  // namespace

bool RecordFile::ReadBytes(std::uint8_t* dst, std::uint64_t n, std::uint64_t* got) {
  *got = 0;
  EnsureBuffer();
  while (n > 0 && pos_ < size_) {
    const std::uint64_t windowEnd = windowStart_ + windowLength_;
    if (pos_ >= windowStart_ && pos_ < windowEnd) {
      std::uint64_t take = std::min(n, windowEnd - pos_);
      std::memcpy(dst, buffer_.get() + (pos_ - windowStart_), take);
      dst += take;
      n -= take;
      pos_ += take;
      *got += take;
      continue;
    }
    if (!FlushBuffer()) return false;
    if (n >= kDirectRead) {
      // Buffering a large read would only copy it twice.
      ssize_t r = PlannedToFail("read", path_) ? -1 : ::pread(fd_, dst, n, static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail("read", errno);
      }
      if (r == 0) break;
      dst += r;
      n -= static_cast<std::uint64_t>(r);
      pos_ += static_cast<std::uint64_t>(r);
      *got += static_cast<std::uint64_t>(r);
      bytesRead_ += static_cast<std::uint64_t>(r);
      continue;
    }
    // The file's first window is small. Each later one reads an eighth of
    // what the file has read so far (32 KiB at least), so a scan that stops
    // anywhere has read at most an eighth more than it used, or 32 KiB, and
    // a long one reads in large blocks. Run on backwards, the window doubles.
    std::uint64_t start = pos_;
    std::uint64_t length = kFirstWindow;
    if (readThrough_) length = kBufferSize;
    else if (readScattered_) length = n;
    else if (bytesRead_ > 0) length = std::clamp(bytesRead_ / 8, kLeastStep, kBufferSize);
    if (windowLength_ > 0 && pos_ < windowStart_ && pos_ + n <= windowStart_ &&
        windowStart_ - pos_ <= kBufferSize && !readScattered_) {
      length = std::min(kBufferSize, std::max(2 * windowSize_, windowStart_ - pos_));
      start = windowStart_ > length ? windowStart_ - length : 0;
    }
    length = std::max(length, n);
    windowSize_ = length;
    // What lies past the end can't come; asking would cost a read.
    if (start < size_) length = std::min(length, std::max(n, size_ - start));
    windowStart_ = start;
    windowLength_ = 0;
    while (windowLength_ < length) {
      ssize_t r = PlannedToFail("read", path_)
                      ? -1
                      : ::pread(fd_, buffer_.get() + windowLength_, length - windowLength_,
                                static_cast<off_t>(windowStart_ + windowLength_));
      if (r < 0) {
        if (errno == EINTR) continue;
        windowLength_ = 0;
        return Fail("read", errno);
      }
      if (r == 0) break;
      windowLength_ += static_cast<std::uint64_t>(r);
    }
    bytesRead_ += windowLength_;
    if (pos_ >= windowStart_ + windowLength_) break;
  }
  return true;
}

bool RecordFile::Read(void* record) {
  if (!IsOpen()) return Fail("read", EBADF);
  if (pos_ + recordSize_ > size_) return FailPastEnd();
  std::uint64_t got = 0;
  if (!ReadBytes(static_cast<std::uint8_t*>(record), recordSize_, &got)) return false;
  if (got != recordSize_) return Fail("read", EIO);
  return true;
}

bool RecordFile::ReadView(const std::uint8_t** record) {
  if (!IsOpen()) return Fail("read", EBADF);
  if (pos_ + recordSize_ > size_) return FailPastEnd();
  // Inside the read window: no copy.
  if (buffer_ && pos_ >= windowStart_ && pos_ + recordSize_ <= windowStart_ + windowLength_ &&
      !(dirtyLow_ < dirtyHigh_)) {
    *record = buffer_.get() + (pos_ - windowStart_);
    pos_ += recordSize_;
    return true;
  }
  if (!record_) record_.reset(new std::uint8_t[recordSize_]);
  std::uint64_t got = 0;
  if (!ReadBytes(record_.get(), recordSize_, &got)) return false;
  if (got != recordSize_) return Fail("read", EIO);
  *record = record_.get();
  return true;
}

bool RecordFile::ReadViews(const std::uint8_t** records, std::uint64_t* count) {
  *count = 0;
  // Whole records the window holds from the position on, dirty bytes aside.
  if (IsOpen() && buffer_ && pos_ >= windowStart_ && !(dirtyLow_ < dirtyHigh_)) {
    const std::uint64_t windowEnd = std::min(windowStart_ + windowLength_, size_);
    const std::uint64_t whole = pos_ < windowEnd ? (windowEnd - pos_) / recordSize_ : 0;
    if (whole > 0) {
      *records = buffer_.get() + (pos_ - windowStart_);
      *count = whole;
      pos_ += whole * recordSize_;
      return true;
    }
  }
  // Else one, as ReadView reads it.
  if (!ReadView(records)) return false;
  *count = 1;
  return true;
}

bool RecordFile::ReadBlock(void* buffer, std::uint32_t count, std::uint32_t* moved) {
  *moved = 0;
  if (!IsOpen()) return Fail("read", EBADF);
  std::uint64_t available = pos_ < size_ ? (size_ - pos_) / recordSize_ : 0;
  std::uint64_t want = std::min<std::uint64_t>(count, available) * recordSize_;
  std::uint64_t got = 0;
  if (!ReadBytes(static_cast<std::uint8_t*>(buffer), want, &got)) return false;
  *moved = static_cast<std::uint32_t>(got / recordSize_);
  return true;
}

}  // namespace dos
