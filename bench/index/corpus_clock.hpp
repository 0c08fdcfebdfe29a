// Wall time and peak memory of a corpus benchmark process.
#pragma once

#include <sys/resource.h>

#include <chrono>

inline double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The process's peak resident size so far, in MB.
inline long peak_rss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}
