// The system clock, local time.
#pragma once

namespace dos {

struct ClockReading {
  int year = 0;       // four digits
  int month = 0;      // 1-12
  int day = 0;        // 1-31
  int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday
  int hour = 0;
  int minute = 0;
};

ClockReading ReadClock();

}  // namespace dos
