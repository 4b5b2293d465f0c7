// Streaming through libftdi1: raw_acquire on the virtual USB bus gets exactly the bytes it gets
// through the emulator client, so no status byte of the chip's packets reaches the data and
// the bulk-in transfers kept in flight lose and reorder nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "harness.h"
#include "usb_bus_harness.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One worker: with several, the order of the packets depends on the threads' timing.
TEST(UsbAcquireTest, RawAcquireGetsTheSameStreamAsThroughTheEmulatorClient) {
    const std::vector<std::string> emulator = {"--profile", "daq40"};
    SimDaemon sim(emulator);
    auto raw_acquire = [&](const std::string& file) {
        return std::vector<std::string>{"raw_acquire", "-s", "4194304", "-o", sim.dir().file(file)};
    };
    const RunResult via_client = sim.kstx(raw_acquire("client.bin"), {{"KSTX_DEVEL", ""}});
    ASSERT_EQ(via_client.status, 0) << via_client.out;

    std::vector<std::string> bus_args = {"usb"};
    bus_args.insert(bus_args.end(), emulator.begin(), emulator.end());
    bus_args.push_back("--");
    bus_args.push_back(KSTX_BIN);
    for (const std::string& a : raw_acquire("usb.bin")) bus_args.push_back(a);
    const RunResult via_usb =
        run_program(KSTX_SIM_BIN, bus_args, sim.dir().path(), {{"KSTX_DEVEL", ""}});
    ASSERT_EQ(via_usb.status, 0) << via_usb.out << via_usb.err;

    const std::string usb = contents(sim.dir().file("usb.bin"));
    EXPECT_EQ(usb.size(), 4194304u);
    EXPECT_TRUE(usb == contents(sim.dir().file("client.bin")));
}

}  // namespace
