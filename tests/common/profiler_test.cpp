/*
 * Tests how the profiler records timings. One entity prints its duration with a fixed prefix. A
 * Profiler keeps finished timings in the order they stopped and ignores a stop when nothing is
 * running. Starting a new timing drops an unfinished one. Reporting leaves the list intact, and
 * clear removes only the finished timings.
 */
#include "profiler.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

// Each case sets end relative to start, so only the difference is printed. Hours keep counting
// past a day (101 hours stays 101, not days), whole seconds print no fraction, and a negative span
// gets a leading minus.
TEST(ProfilerEntity, DurationTexts) {
  const struct {
    time_duration duration;
    const char* text;
  } cases[] = {
      {milliseconds(1500), "00:00:01.500000"},  {seconds(2), "00:00:02"},
      {microseconds(7), "00:00:00.000007"},     {hours(101) + seconds(3), "101:00:03"},
      {-milliseconds(250), "-00:00:00.250000"},
  };
  for (const auto& c : cases) {
    ProfilerEntity entity("C_Sign");
    entity.end = entity.start + c.duration;
    EXPECT_EQ(entity.toString(), std::string("Call C_Sign duration: ") + c.text);
  }
}

// Copies the finished names in the order the profiler holds them, so the tests compare order as
// well as content.
std::vector<std::string> names(const Profiler& profiler) {
  std::vector<std::string> out;
  for (const ProfilerEntity& e : profiler.finished()) out.push_back(e.name);
  return out;
}

TEST(ProfilerTimings, RecordsFinishedTimingsInOrder) {
  Profiler profiler;
  ProfilerEntity total("total zlgSignData");
  profiler.clear();
  profiler.start("C_OpenSession");
  profiler.stop();
  profiler.stop();  // no running timing: nothing more is recorded
  profiler.start("C_Login");
  profiler.start("C_FindObjects");  // the unfinished C_Login is dropped
  profiler.stop();
  profiler.push(total);
  EXPECT_EQ(names(profiler),
            std::vector<std::string>({"C_OpenSession", "C_FindObjects", "total zlgSignData"}));
  EXPECT_FALSE(total.end.is_not_a_date_time());

  std::vector<std::string> lines{"earlier"};
  profiler.report(lines);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier");
  // The report adds one line per finished timing after what the vector already held. Only the
  // prefix is compared because the total's real duration varies, and "00:00:0" requires it to be
  // under ten seconds.
  EXPECT_EQ(lines[3].rfind("Call total zlgSignData duration: 00:00:0", 0), 0u) << lines[3];
  EXPECT_EQ(profiler.finished().size(), 3u);  // reporting keeps the list

  profiler.start("C_Logout");
  profiler.clear();  // clears finished timings, keeps the running one
  EXPECT_TRUE(profiler.finished().empty());
  profiler.stop();
  EXPECT_EQ(names(profiler), std::vector<std::string>({"C_Logout"}));

  // A profiler with nothing finished adds no lines, not even a heading.
  Profiler empty;
  std::vector<std::string> none;
  empty.report(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
