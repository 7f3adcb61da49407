/*
 * Answers from the C library and the kernel what the local time is and how much memory can be had,
 * and hands out byte blocks.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "clock.h"
#include "memory.h"

namespace dos {

ClockReading ReadClock() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  ClockReading reading;
  // tm_year counts from 1900 and tm_mon from 0: 95 and 11 become 1995 and 12.
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.dayOfWeek = local.tm_wday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  return reading;
}

std::size_t LargestFreeBlock() {
  long pages = ::sysconf(_SC_AVPHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it can't tell; 1 GiB is then assumed.
  std::size_t free = (pages > 0 && pageSize > 0)
                         ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                         : static_cast<std::size_t>(1) << 30;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < free)
    free = static_cast<std::size_t>(limit.rlim_cur);
  return free;
}

std::unique_ptr<std::uint8_t[]> AllocateBlock(std::size_t bytes) {
  // Failure gives a null pointer, not an exception; the bytes start uninitialised.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]);
}

}  // namespace dos
