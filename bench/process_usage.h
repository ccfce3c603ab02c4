#pragma once

// What the frame benchmarks read about the whole process: its resident
// memory and the CPU time and page faults of all its threads (the Vulkan
// driver's included).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace brx::bench {

// Resident memory in MiB; 0 when /proc cannot be read.
inline double ResidentMb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0.0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0.0;
}

struct Usage {
  double cpuMs;
  long minorFaults;
};

inline Usage ProcessUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  return {cpu, u.ru_minflt};
}

}  // namespace brx::bench
