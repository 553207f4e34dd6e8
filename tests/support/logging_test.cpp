/*
 * Tests the logging front end. emit delivers to whatever subscriber is installed, and
 * ScopedSubscriber installs one for its lifetime and puts back the previous one when it ends.
 * EventRecorder keeps the events it receives, with field values as text, and format_event renders
 * one event as a single line.
 */
#include <gtest/gtest.h>

#include "tessal_support/logging.hpp"

namespace {

namespace logging = tessal_support::logging;

TEST(LoggingTest, WithoutSubscriberNothingIsDelivered) {
  // Assumes no earlier test left a subscriber installed; the emit below has nothing to check but
  // must run without one.
  ASSERT_EQ(logging::current_subscriber(), nullptr);
  logging::emit(logging::Level::Info, "tessal_compiler", "compiling graph", logging::field("operations", 15));
}

TEST(LoggingTest, RecorderCapturesMessageLevelTargetAndFieldsInOrder) {
  logging::EventRecorder recorder;
  {
    logging::ScopedSubscriber guard(recorder);
    // Unsigned, uint64 and uint16 fields are all recorded as decimal text, in the order given.
    logging::emit(logging::Level::Info, "tessal_compiler", "compiling graph", logging::field("operations", 15U),
                  logging::field("tensors", std::uint64_t{22}), logging::field("tiles", std::uint16_t{64}));
    logging::emit(logging::Level::Debug, "tessal_exchange", "no fields");
  }
  // Leaving the guard's scope uninstalls the recorder again.
  EXPECT_EQ(logging::current_subscriber(), nullptr);
  ASSERT_EQ(recorder.events().size(), 2U);
  EXPECT_EQ(recorder.events()[0],
            (logging::RecordedEvent{"compiling graph",
                                    logging::Level::Info,
                                    "tessal_compiler",
                                    {{"operations", "15"}, {"tensors", "22"}, {"tiles", "64"}}}));
  EXPECT_EQ(recorder.events()[1], (logging::RecordedEvent{"no fields", logging::Level::Debug, "tessal_exchange", {}}));
}

TEST(LoggingTest, ScopedSubscribersNestAndRestore) {
  logging::EventRecorder outer;
  logging::EventRecorder inner;
  logging::ScopedSubscriber outer_guard(outer);
  {
    logging::ScopedSubscriber inner_guard(inner);
    // The inner guard shadows the outer one, and its end restores the outer, so each recorder sees
    // exactly one event.
    logging::emit(logging::Level::Info, "t", "inner");
  }
  logging::emit(logging::Level::Info, "t", "outer");
  ASSERT_EQ(inner.events().size(), 1U);
  ASSERT_EQ(outer.events().size(), 1U);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(LoggingTest, FormatsOneLinePerEvent) {
  const logging::Field fields[] = {logging::field("phases", 2U), logging::field("launches", 2U),
                                   logging::field("name", "wq"), logging::field("offset", -3)};
  // Expected layout: upper-case level, then target, a colon and the message, then key=value pairs
  // separated by spaces, with the string unquoted and the negative integer keeping its sign.
  const logging::Event event{"lowered exchange schedule", logging::Level::Info, "tessal_compiler", fields};
  EXPECT_EQ(logging::format_event(event),
            "INFO tessal_compiler: lowered exchange schedule phases=2 launches=2 name=wq offset=-3");
}

}  // namespace
