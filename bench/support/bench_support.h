#pragma once
// What the benchmarks share: numeric options from the command line, the clocks they read, a
// temporary folder of their own, the best and the median of repeated runs, and the main of one
// that takes only --runs.
#include <getopt.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace dovel::bench {

// A whole decimal number within [low, high], or false.
inline bool parseNumber(const char* text, unsigned long low, unsigned long high,
                        unsigned long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// One --name=N option of a benchmark.
struct NumberOption {
  const char* name;
  unsigned long low, high;
  unsigned long* value;
};

// Parses --name=N options and --help (which prints `usage`); returns -1 to go on, or the exit
// status. Every refusal names the option as the user wrote it.
inline int parseOptions(int argc, char** argv, const char* program,
                        const std::vector<NumberOption>& numbers, void (*usage)(std::FILE*)) {
  std::vector<option> table;
  for (size_t i = 0; i < numbers.size(); ++i)
    table.push_back({numbers[i].name, required_argument, nullptr, static_cast<int>(256 + i)});
  table.push_back({"help", no_argument, nullptr, 'h'});
  table.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;
  for (;;) {
    const int previous = optind;
    const int c = getopt_long(argc, argv, ":h", table.data(), nullptr);
    if (c == -1) break;
    const char* given = argv[previous];
    if (c == 'h') {
      usage(stdout);
      return 0;
    }
    if (c == ':') {
      std::fprintf(stderr, "%s: option '%s' needs a value\n", program, given);
      return 2;
    }
    if (c < 256 || c >= static_cast<int>(256 + numbers.size())) {
      std::fprintf(stderr, "%s: unknown option '%s'\n", program, given);
      return 2;
    }
    const NumberOption& o = numbers[c - 256];
    if (!parseNumber(optarg, o.low, o.high, *o.value)) {
      std::fprintf(stderr, "%s: bad number for --%s: '%s' (%lu to %lu)\n", program, o.name, optarg,
                   o.low, o.high);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, argv[optind]);
    return 2;
  }
  return -1;
}

inline double clockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of the calling thread, user and system.
inline double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }
inline double wallSeconds() { return clockSeconds(CLOCK_MONOTONIC); }

// CPU time, user and system, of every child process (and their children) that has ended and
// been waited for: the difference around one child's run is that child's CPU time.
inline double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The least of the values added: on a machine shared with other work the least disturbed run.
class Best {
 public:
  void add(double v) {
    if (value_ < 0 || v < value_) value_ = v;
  }
  double get() const { return value_; }

 private:
  double value_ = -1;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A folder of the benchmark's own under the temporary directory, removed with everything in it
// when the object goes; empty `path` when it could not be made.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path;
};

// A call of a benchmark that failed: the benchmark ends with status 1 and says what.
struct Failure {
  std::string what;
};

// The main of a benchmark whose one option is --runs=N (1 to 100, `runs` unless given): parses
// the command line, makes a temporary folder of its own and calls run(folder, runs); a Failure or
// a standard exception ends it with status 1.
template <typename Run>
int mainWithRuns(int argc, char** argv, const char* program, void (*usage)(std::FILE*),
                 unsigned long runs, Run run) {
  const int status = parseOptions(argc, argv, program, {{"runs", 1, 100, &runs}}, usage);
  if (status >= 0) return status;
  TempFolder folder("dovel-bench");
  if (folder.path.empty()) {
    std::fprintf(stderr, "%s: no temporary folder\n", program);
    return 1;
  }
  try {
    run(folder.path, runs);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n", program, failure.what.c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program, error.what());
    return 1;
  }
  return 0;
}

}  // namespace dovel::bench
