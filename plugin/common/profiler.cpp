/*
 * Times scripting calls. start makes a running timing, and stop stamps its end and moves a copy
 * into the finished list. report then turns that list into one line per timing.
 */
#include "profiler.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {
boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::local_time(); }
}  // namespace

ProfilerEntity::ProfilerEntity(const char* label)
    : name(label != nullptr ? label : ""), start(now()) {}

void ProfilerEntity::stop() { end = now(); }

std::string ProfilerEntity::toString() const {
  return "Call " + name + " duration: " + boost::posix_time::to_simple_string(end - start);
}

void Profiler::start(const char* name) { current = std::make_unique<ProfilerEntity>(name); }

void Profiler::stop() {
  if (!current) return;
  // push stamps the end on the running entity before copying it, so the stored copy already
  // carries its duration.
  push(*current);
  current.reset();
}

void Profiler::push(ProfilerEntity& entity) {
  entity.stop();
  entities.push_back(entity);
}

void Profiler::clear() { entities.clear(); }

void Profiler::report(std::vector<std::string>& out) const {
  out.reserve(out.size() + entities.size());
  for (const ProfilerEntity& entity : entities) out.push_back(entity.toString());
}
