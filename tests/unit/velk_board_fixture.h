// A VelkBoard on a scripted FTDI device, with a tiny model of the core behind it that answers
// the requests it receives, and a record of the log lines the board writes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_d2xx.h"
#include "ft_node.h"
#include "usb_log_capture.h"
#include "velk/core/velk_board.h"
#include "velk/usb/ftdi_board.h"

// Answers requests the way the core does: register files, description strings and the
// data-bus test counter. Every write is one request, kept in `requests`.
struct FakeCore {
    std::array<BYTE, 256> internal{};
    std::array<uint16_t, 256> user{};
    std::array<std::string, 5> strings;
    std::vector<std::vector<BYTE>> requests;
    // What the data-bus lines make of each counter value on its way to the host.
    std::function<BYTE(BYTE)> data_bus = [](BYTE v) { return v; };
    BYTE counter = 0;

    void handle(FakeD2xx& fake, const std::vector<BYTE>& request) {
        requests.push_back(request);
        const BYTE command = request.at(0);
        if (command <= 0x04) {
            const std::string& s = strings.at(command);
            fake.reply({static_cast<BYTE>(s.size())});
            fake.reply(std::vector<BYTE>(s.begin(), s.end()));
            return;
        }
        if (command == 0x0F) {
            ++counter;
            fake.reply({0x00, data_bus(counter)});
            return;
        }
        const size_t n = request.size() > 1 ? request[1] : 0;
        switch (command) {
            case 0x30:
                if (request.at(1) == 6) counter = 0;
                break;
            case 0x50:
                for (size_t i = 0; i < n; ++i)
                    internal[request.at(2 + 2 * i)] = request.at(3 + 2 * i);
                break;
            case 0x60:
                for (size_t i = 0; i < n; ++i)
                    user[request.at(2 + 3 * i)] =
                        static_cast<uint16_t>(request.at(3 + 3 * i) << 8 | request.at(4 + 3 * i));
                break;
            case 0x80:
                for (size_t i = 0; i < n; ++i) fake.reply({internal[request.at(2 + i)]});
                break;
            case 0x90:
                for (size_t i = 0; i < n; ++i) {
                    const uint16_t v = user[request.at(2 + i)];
                    fake.reply({static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)});
                }
                break;
            default:
                break;
        }
    }
};

class VelkBoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tool logs Fatal lines and goes on; so must the tests.
        el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
        open_board("B-KSX-T-002-01");
    }

    void TearDown() override {
        board.reset();
        ftdi.reset();
    }

    // (Re)builds the board on a device with this description; forgets earlier traffic.
    void open_board(const std::string& description) {
        board.reset();
        ftdi.reset();
        ftdi = std::make_unique<FTDI2XXBoard>(0, make_node("KX0042A", description, 0x21));
        board = std::make_unique<VelkBoard>(ftdi.get());
        fake().on_write = [this](const std::vector<BYTE>& bytes) { core.handle(fake(), bytes); };
        forget_traffic();
    }

    void forget_traffic() {
        fake().calls.clear();
        fake().written.clear();
        core.requests.clear();
        sleeps_before = scope.sleeps().size();
        logs.clear();
    }

    FakeD2xx& fake() { return scope.fake(); }
    std::vector<unsigned> sleeps() const {
        return {scope.sleeps().begin() + static_cast<long>(sleeps_before), scope.sleeps().end()};
    }
    std::vector<std::string> lines_at(el::Level level) const { return logs.at(level); }
    int count_sleeps(unsigned ms) const {
        int n = 0;
        for (unsigned s : sleeps()) n += s == ms;
        return n;
    }

    UsbLogCapture logs;
    FakeD2xxScope scope;
    FakeCore core;
    std::unique_ptr<FTDI2XXBoard> ftdi;
    std::unique_ptr<VelkBoard> board;

  private:
    size_t sleeps_before = 0;
};
