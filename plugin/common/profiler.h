// Call timing of one scripting call, reported as "Call <name> duration: HH:MM:SS[.ffffff]".
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <string>
#include <vector>

class ProfilerEntity {
 public:
  // Copies the name and stamps start with the current local time; end stays not-a-date-time.
  explicit ProfilerEntity(const char* name);
  virtual ~ProfilerEntity() = default;
  ProfilerEntity(const ProfilerEntity&) = default;
  ProfilerEntity& operator=(const ProfilerEntity&) = default;

  // Sets end to the current local time.
  void stop();
  // "Call " + name + " duration: " + the simple text of end - start.
  std::string toString() const;

  std::string name;
  boost::posix_time::ptime start;
  boost::posix_time::ptime end;
};

class Profiler {
 public:
  Profiler() = default;
  virtual ~Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Starts a new current timing; a running one that was never stopped is dropped unrecorded.
  void start(const char* name);
  // Records the current timing (if any) and clears it.
  void stop();
  // Stamps the entity's end with now and appends a copy of it to the finished timings.
  void push(ProfilerEntity& entity);
  // Forgets the finished timings; the running one is left alone.
  void clear();
  // Appends one line per finished timing, in the order they finished. The list is unchanged.
  void report(std::vector<std::string>& out) const;

  const std::vector<ProfilerEntity>& finished() const { return entities; }

 private:
  std::vector<ProfilerEntity> entities;
  std::unique_ptr<ProfilerEntity> current;
};
