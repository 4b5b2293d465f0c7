// upload_firmware against kstx-sim: a firmware image of another profile programmed into the
// emulated EPCS flash (bit-reversed, verified) becomes what the board runs; a bitstream loaded
// directly runs until a power cycle; a bad image, a page that does not program, a stop signal
// and bad options end as a user must see them, with the FPGA given its flash back.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "harness.h"
#include "usb_bus_harness.h"

namespace {

using Lines = std::vector<std::string>;

// Emulated time 1000 times as fast: the EPCS16's 64 s erase takes 64 ms.
const Lines kFast = {"--time-scale", "1000"};
// Size of the image kstx-sim makes for the no_tdc profile, matching the tool's own "65536 bytes
// long" line; only this prefix of the flash dump is compared with the file.
constexpr size_t kImageBytes = 65536;

// Runs kstx-sim in the scratch directory, so later commands can name the file relatively, as in
// "-f new.rpd". A failure is only an EXPECT, so the path is still returned and the test fails
// later on the bad or missing file.
std::string image(const TempDir& dir, const std::string& profile, const std::string& name) {
    const std::string path = dir.file(name);
    const RunResult r =
        run_program(KSTX_SIM_BIN, {"firmware-image", "--profile", profile, "-o", path}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return path;
}

// Mirrors each byte bit by bit, bit k moving to bit 7-k: 0x01 becomes 0x80, 0x03 becomes 0xc0 and
// 0x0f becomes 0xf0. The tests expect the file to sit in the flash this way.
std::string reversed_bits(const std::string& bytes) {
    std::string out(bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned b = static_cast<unsigned char>(bytes[i]), r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1u << k)) r |= 0x80u >> k;
        out[i] = static_cast<char>(r);
    }
    return out;
}

// Only the firmware id differs between the description lines the tests expect; the device, build
// and version text stays fixed.
std::string firmware_line(const std::string& firmware_id) {
    return "Device: EP3C5. Firmware: " + firmware_id +
           ". Build: b118@2019/03/14 10:22:05. Version: 6fd8e6e9.";
}

// The FPGA has the flash: its enable line high and the hold-off line low on interface B.
void expect_flash_handed_back(const SimDaemon& sim) {
    // Only the "low-pins N" line of interface B's state is checked, with N in decimal after the
    // 9-character prefix. Masking with 0x90 keeps the two lines named above: 16 passes, while 144
    // or 0 fails.
    for (const std::string& line : lines_of(sim.ctl("mpsse 0"))) {
        if (line.rfind("low-pins ", 0) == 0) {
            EXPECT_EQ(std::stoul(line.substr(9)) & 0x90, 0x10u) << line;
        }
    }
}

TEST(UploadFirmwareTest, RefusesBadOptionsBeforeTouchingTheBoard) {
    SimDaemon sim;
    const std::string rpd = image(sim.dir(), "no_tdc", "new.rpd");
    const std::string rbf = image(sim.dir(), "no_tdc", "new.rbf");
    const std::string small = sim.dir().file("small.rbf");
    // A copy cut to 19999 bytes still starts like the rbf, but it is short enough to be refused by
    // size.
    ASSERT_EQ(run_program("/bin/sh", {"-c", "head -c 19999 new.rbf > small.rbf"}, sim.dir().path())
                  .status,
              0);
    // Each case is an argument list and the message it must end with, before any request reaches
    // the board. Without -d the file must look like an rpd, and with -d like an rbf, so each image
    // is refused under the other flag.
    expect_refused_before_any_request(
        sim, {
                 {{"upload_firmware"}, "What firmware do you want to upload?"},
                 {{"upload_firmware", "-f", "missing.rpd"}, "Firmware file doesn't exist"},
                 {{"upload_firmware", "-f", rbf}, "Doesn't seem to be an rpd file"},
                 {{"upload_firmware", "-d", "-f", rpd}, "Doesn't seem to be an rbf file"},
                 {{"upload_firmware", "-d", "-f", small},
                  "Firmware file seems too small. Are you sure it's an compressed bitstream for "
                  "EP3C5?"},
             });
    // Since nothing was sent, the FPGA still runs from its flash.
    EXPECT_EQ(lines_of(sim.ctl("fpga 0")).at(0), "state flash");
}

TEST(UploadFirmwareTest, FlashImageOfAnotherFirmwareBecomesWhatTheBoardRuns) {
    SimDaemon sim(kFast);
    const std::string rpd = image(sim.dir(), "no_tdc", "new.rpd");
    const RunResult r = sim.kstx({"upload_firmware", "-f", "new.rpd"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines log = log_messages(r.out);
    EXPECT_TRUE(has_line(log, "Trying to upload new.rpd to board KX0001"));
    EXPECT_TRUE(has_line(log, "Firmware file new.rpd is 65536 bytes long."));
    EXPECT_TRUE(has_line(log, "Flash verified: 65536 bytes"));
    ASSERT_FALSE(log.empty());
    // The last log line is the description read back after the upload: KSX_DAQ, not the default
    // board's firmware.
    EXPECT_EQ(log.back(), firmware_line("KSX_DAQ"));

    // The flash holds the file with every byte's bits reversed, erased bytes after it.
    sim.ctl("flash 0 dump " + sim.dir().file("dump.bin"));
    const std::string dump = read_file(sim.dir().file("dump.bin"));
    // 2097152 bytes is the EPCS16's 16 Mbit, so the dump covers the whole flash.
    ASSERT_EQ(dump.size(), 2097152u);
    EXPECT_TRUE(dump.substr(0, kImageBytes) == reversed_bits(read_file(rpd)));
    // npos means every byte from offset 65536 to the end still holds the erased value 0xff.
    EXPECT_EQ(dump.find_first_not_of('\xff', kImageBytes), std::string::npos);

    expect_flash_handed_back(sim);
    // Interface A is back: the next command talks to the new firmware, also after a power cycle.
    EXPECT_EQ(log_messages(sim.kstx({"version_firmware"}).out), Lines{firmware_line("KSX_DAQ")});
    sim.ctl("power-cycle 0");
    EXPECT_EQ(log_messages(sim.kstx({"version_firmware"}).out), Lines{firmware_line("KSX_DAQ")});
    // After the power cycle the FPGA loaded itself from the flash, finished configuring, and runs
    // the no_tdc profile the new image was made for.
    EXPECT_EQ(lines_of(sim.ctl("fpga 0")),
              (Lines{"state flash", "config-done 1", "profile no_tdc"}));
}

TEST(UploadFirmwareTest, DirectBitstreamRunsUntilAPowerCycle) {
    SimDaemon sim(kFast);
    image(sim.dir(), "no_tdc", "new.rbf");
    const RunResult r = sim.kstx({"upload_firmware", "-d", "-f", "new.rbf"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(log_messages(r.out).back(), firmware_line("KSX_DAQ"));
    // A direct load runs the rbf without writing the flash, so the power cycle below brings back
    // the firmware the flash already held.
    EXPECT_EQ(lines_of(sim.ctl("fpga 0")).at(0), "state direct");
    sim.ctl("power-cycle 0");
    EXPECT_EQ(log_messages(sim.kstx({"version_firmware"}).out),
              Lines{firmware_line("KSX_TDC_DAQ_CRT")});
}

TEST(UploadFirmwareTest, ImageThatDoesNotConfigureTheFpgaIsReported) {
    SimDaemon sim(kFast);
    // 30000 random bytes pass the size check that refused the 19999-byte copy, so they reach the
    // FPGA and fail there.
    ASSERT_EQ(
        run_program("/bin/sh", {"-c", "head -c 30000 /dev/urandom > bad.rbf"}, sim.dir().path())
            .status,
        0);
    const RunResult r = sim.kstx({"upload_firmware", "-d", "-f", "bad.rbf"});
    EXPECT_EQ(r.status, 1);
    const Lines fatal = log_messages(r.out, "EF");
    ASSERT_EQ(fatal.size(), 1u) << r.out;
    // rfind with position 0 tests for a prefix; the test does not fix the detail inside the
    // parentheses.
    EXPECT_EQ(fatal[0].rfind("Exception: The FPGA does not answer after the upload: the image did "
                             "not configure it (",
                             0),
              0u)
        << fatal[0];
    // The failed load leaves the FPGA unconfigured; only the power cycle reloads it from the
    // flash, which the direct load left untouched.
    EXPECT_EQ(lines_of(sim.ctl("fpga 0")).at(0), "state unconfigured");
    sim.ctl("power-cycle 0");
    EXPECT_EQ(log_messages(sim.kstx({"version_firmware"}).out),
              Lines{firmware_line("KSX_TDC_DAQ_CRT")});
}

TEST(UploadFirmwareTest, PageThatDoesNotProgramFailsTheVerification) {
    SimDaemon sim(kFast);
    image(sim.dir(), "no_tdc", "new.rpd");
    // Page 0 of board 0's flash ignores programming, so the first byte reads back erased and
    // verification stops at address 0.
    sim.ctl("flash-fault 0 page 0");
    const RunResult r = sim.kstx({"upload_firmware", "-f", "new.rpd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_messages(r.out, "EF"),
              Lines{"Exception: Flash verification failed at address 0x000000: wrote 0xd2, read "
                    "back 0xff"});
    expect_flash_handed_back(sim);
    // Run again on a sound flash, it repairs the board.
    sim.ctl("flash-fault 0 none");
    // Once the fault is cleared, a second upload succeeds, so the failed run left nothing that
    // blocks a retry.
    ASSERT_EQ(sim.kstx({"upload_firmware", "-f", "new.rpd"}).status, 0);
    // The third line of "fpga 0" is the profile, as in the three-line state checked after the
    // flash upload.
    EXPECT_EQ(lines_of(sim.ctl("fpga 0")).at(2), "profile no_tdc");
}

TEST(UploadFirmwareTest, StopSignalHandsTheFlashBackAndSaysTheImageIsIncomplete) {
    // At 20 times real time each sector erase takes 100 ms: the stop comes during the erase.
    SimDaemon sim({"--time-scale", "20"});
    image(sim.dir(), "no_tdc", "new.rpd");
    auto run = sim.start_kstx({"upload_firmware", "-f", "new.rpd"});
    // The size line is logged before erasing. The 500 ms wait puts SIGINT inside the erase timed
    // by the comment above.
    ASSERT_TRUE(
        shows(*run, "Firmware file new.rpd is 65536 bytes long.", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run->send_signal(SIGINT);
    const RunResult r = run->finish();
    // 130 is 128 plus SIGINT's number 2, the shell convention for a process ended by that signal.
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_TRUE(has_line(log_messages(r.out, "W"),
                         "Firmware upload interrupted by SIGINT: the flash holds an incomplete "
                         "image. Run upload_firmware again."))
        << r.out;
    // The interruption is only a warning: nothing is logged at the E or F levels.
    EXPECT_EQ(log_messages(r.out, "EF"), Lines{});
    expect_flash_handed_back(sim);
    // The board's clock is stopped, as at the end of a finished run.
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

TEST(UploadFirmwareTest, FlashUploadThroughLibftdiOnTheVirtualUsbBus) {
    TempDir dir;
    image(dir, "no_tdc", "new.rpd");
    // The dump runs only if the upload exits with 0. It is written into the scratch directory the
    // script runs in.
    const RunResult r = script_on_usb_bus(
        kFast, "\"$KSTX\" upload_firmware -f new.rpd && $CTL flash 0 dump dump.bin >/dev/null",
        dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Lines log = log_messages(r.out);
    EXPECT_TRUE(has_line(log, "Flash verified: 65536 bytes")) << r.out;
    EXPECT_EQ(log.back(), firmware_line("KSX_DAQ"));
    // The flash written through libftdi holds the file bit-reversed, the same check as through the
    // emulator client.
    EXPECT_TRUE(read_file(dir.file("dump.bin")).substr(0, kImageBytes) ==
                reversed_bits(read_file(dir.file("new.rpd"))));
}

}  // namespace
