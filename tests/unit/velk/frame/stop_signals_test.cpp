/*
 * Checks StopSignals, which while in scope catches SIGINT and SIGTERM. The first one raised is
 * recorded by name, with exit status 128 plus its number (130 and 143). Both signals then go back
 * to their default action, and SIGPIPE is ignored while the scope lasts. The fixture saves the
 * three signals' actions in SetUp and restores them in TearDown, so a failing test leaves no
 * handler behind.
 */
#include "velk/frame/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using Handler = void (*)(int);

// A null new action makes sigaction only read the current one.
Handler handler_of(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

void unrelated_handler(int) {}

// Handlers the test found, put back at its end whatever happened.
class StopSignalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sigaction(SIGINT, nullptr, &saved_int);
        sigaction(SIGTERM, nullptr, &saved_term);
        sigaction(SIGPIPE, nullptr, &saved_pipe);
    }
    void TearDown() override {
        sigaction(SIGINT, &saved_int, nullptr);
        sigaction(SIGTERM, &saved_term, nullptr);
        sigaction(SIGPIPE, &saved_pipe, nullptr);
    }

  private:
    struct sigaction saved_int {};
    struct sigaction saved_term {};
    struct sigaction saved_pipe {};
};

TEST_F(StopSignalsTest, FirstSignalIsRecordedAndGivesBothSignalsTheirDefaultActionBack) {
    struct Case {
        int signal;
        const char* name;
        int status;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(c.name);
        // A fresh StopSignals per case; its empty record shows that construction clears the
        // previous case's signal.
        StopSignals signals;
        EXPECT_EQ(StopSignals::received(), "");
        EXPECT_EQ(StopSignals::exit_status(), 0);
        EXPECT_NE(handler_of(SIGINT), SIG_DFL);
        EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
        // raise runs the handler before returning, so the record can be checked on the next line.
        ASSERT_EQ(std::raise(c.signal), 0);
        EXPECT_EQ(StopSignals::received(), c.name);
        EXPECT_EQ(StopSignals::exit_status(), c.status);
        // A second signal would now end the process at once.
        EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
        EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    }
}

TEST_F(StopSignalsTest, HandlersFoundBeforeComeBackAndTheRecordOutlivesTheScope) {
    // Non-default actions installed first, so the restore after the scope can be told apart from
    // the defaults.
    std::signal(SIGINT, unrelated_handler);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGPIPE, SIG_DFL);
    {
        StopSignals signals;
        // A closed pipe makes writes fail instead of ending the process.
        EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN);
        EXPECT_EQ(std::raise(SIGPIPE), 0);
        // Raised inside the scope, it is recorded and stays readable after the scope ends.
        std::raise(SIGTERM);
    }
    EXPECT_EQ(handler_of(SIGINT), &unrelated_handler);
    EXPECT_EQ(handler_of(SIGTERM), SIG_IGN);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_DFL);
    EXPECT_EQ(StopSignals::received(), "SIGTERM");
    EXPECT_EQ(StopSignals::exit_status(), 143);
    // A new scope starts without a signal.
    StopSignals again;
    EXPECT_EQ(StopSignals::received(), "");
    EXPECT_EQ(StopSignals::exit_status(), 0);
}

}  // namespace
