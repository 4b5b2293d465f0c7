// velk::poll_until: how often it looks and pauses, counted through the sleep hook.
#include "velk/util/poll.h"

#include <gtest/gtest.h>

#include <vector>

#include "velk/util/sleep.h"

namespace {

class PollTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook records each requested pause instead of sleeping, so the cases run without
        // waiting and `sleeps` shows how many pauses were asked for and how long each was.
        velk::set_sleep_hook([this](unsigned ms) { sleeps.push_back(ms); });
    }
    // Clearing the hook after each test keeps the lambda, which captures this fixture, from being
    // called once the fixture is gone.
    void TearDown() override { velk::set_sleep_hook(nullptr); }

    std::vector<unsigned> sleeps;
};

struct PollCase {
    const char* name;
    int true_from_check;  // the check that first finds the condition true; 0: never
    unsigned pause_ms;
    unsigned patience_ms;
    bool result;
    int checks;
    std::vector<unsigned> sleeps;
};

TEST_F(PollTest, LooksThenPausesUntilTheConditionHoldsOrThePatienceIsSpent) {
    const PollCase cases[] = {
        {"true at once", 1, 5, 100, true, 1, {}},
        {"true after three pauses", 4, 5, 100, true, 4, {5, 5, 5}},
        {"true on the look after the last pause", 5, 5, 20, true, 5, {5, 5, 5, 5}},
        {"never: the patience is spent", 0, 5, 20, false, 5, {5, 5, 5, 5}},
        {"never: a last pause reaches past the patience", 0, 5, 12, false, 4, {5, 5, 5}},
        {"never, without patience", 0, 5, 0, false, 1, {}},
        {"a pause of 0 counts as 1 ms", 0, 0, 3, false, 4, {1, 1, 1}},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        int checks = 0;
        // The condition counts its own calls and is true only on call number true_from_check; 0 is
        // never reached by the pre-increment. For pause 5 and patience 12 the looks fall at 0, 5
        // and 10 ms, then one pause runs to 15 ms, past the patience, and a fourth, final look
        // follows.
        const bool result = velk::poll_until([&] { return ++checks == c.true_from_check; },
                                             c.pause_ms, c.patience_ms);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(checks, c.checks);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

}  // namespace
