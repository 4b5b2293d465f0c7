// The control commands of the flash and the FPGA's configuration: flash state and contents,
// faults, power cycles and what the FPGA runs, including the refusals while it runs nothing.
#include "daemon/flash_control.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "profile/firmware_image.h"
#include "sim_control_fixture.h"

namespace {

class SimFlashControl : public SimControlFixture {
  protected:
    // One default board with seed 1.
    SimFlashControl() : SimControlFixture({"default"}, 1) {}

    void put_in_flash(const std::vector<uint8_t>& bytes) {
        // Writes straight into the flash from offset 0; the callback ignores the other two
        // configuration parts, and the FPGA keeps running its image until a power cycle.
        emulator.boards()[0]->with_configuration(
            [&](ksim::EpcsFlash& flash, auto&, auto&) { flash.preload(0, bytes); });
    }
};

TEST_F(SimFlashControl, InfoAndFaults) {
    // 2097152 bytes in 32 sectors, 65536 bytes each; every info answer ends with the fault line.
    const std::string clean = "device EPCS16\nsize 2097152\nsectors 32\nbusy 0\nwel 0\nfault ";
    EXPECT_EQ(ok("flash 0 info"), clean + "none");
    // 0x1FF is 511, reported as page 1: the fault names the page holding the address, not the
    // address itself.
    EXPECT_EQ(ok("flash-fault KX0001 page 0x1FF"), "ok");
    EXPECT_EQ(ok("flash 0 info"), clean + "page 1");
    EXPECT_EQ(ok("flash-fault 0 sector 31"), "ok");
    EXPECT_EQ(ok("flash 0 info"), clean + "sector 31");
    EXPECT_EQ(ok("flash-fault 0 none"), "ok");
    EXPECT_EQ(ok("flash 0 info"), clean + "none");

    struct Refused {
        const char* command;
        const char* answer;
    };
    // Sector 32 and address 0x200000 are each one past the end, block is no fault kind, erase is
    // no flash subcommand, and dump needs a file it can write.
    const Refused refused[] = {
        {"flash-fault 0 sector 32", "sector 32 is above 31"},
        {"flash-fault 0 page 0x200000", "address 0x200000 is above 2097151"},
        {"flash-fault 0 block 1", "usage: flash-fault <board> page <address> | sector <n> | none"},
        {"flash 0 erase", "usage: flash <board> info | dump <file>"},
        {"flash 0 dump", "usage: flash <board> info | dump <file>"},
        {"flash 0 dump /nonexistent-dir/x.bin",
         "cannot write the flash contents to '/nonexistent-dir/x.bin'"},
        {"power-cycle 9", "no board '9' (give an index from 0 or a serial)"},
    };
    for (const Refused& r : refused) {
        const ksim::ControlAnswer a = run(r.command);
        EXPECT_FALSE(a.ok) << r.command;
        EXPECT_EQ(a.text, r.answer) << r.command;
    }
}

TEST_F(SimFlashControl, DumpWritesTheWholeFlashWithTheBoardsImageBitReversed) {
    char path[] = "/tmp/kstx-flash-dumpXXXXXX";
    // mkstemp fills in the XXXXXX in place and creates the file; it is closed at once so the dump
    // command can open it by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ok(std::string("flash 0 dump ") + path),
              std::string("wrote 2097152 bytes to ") + path);
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; the empty braces are the end-of-stream iterator.
    const std::vector<uint8_t> dumped{std::istreambuf_iterator<char>(in), {}};
    std::remove(path);
    ASSERT_EQ(dumped.size(), 2097152u);
    const std::vector<uint8_t> image = ksim::make_firmware_image(*ksim::builtin_profile("default"));
    for (size_t i = 0; i < image.size(); ++i) {
        // Each byte of the default profile's image is stored in the flash with its bits reversed.
        ASSERT_EQ(dumped[i], ksim::reverse_bits(image[i])) << "at " << i;
    }
    // Everything after the image reads 0xFF, the erased value.
    EXPECT_TRUE(std::all_of(dumped.begin() + static_cast<long>(image.size()), dumped.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(SimFlashControl, PowerCycleConfiguresFromWhatTheFlashHolds) {
    EXPECT_EQ(ok("fpga 0"), "state flash\nconfig-done 1\nprofile default");
    EXPECT_EQ(ok("boards"), "0 KX0001 B-KSX-T-002-01 default");

    // Sixteen zero bytes overwrite the start of the image.
    put_in_flash(std::vector<uint8_t>(16, 0x00));                            // the magic gone
    EXPECT_EQ(ok("fpga 0"), "state flash\nconfig-done 1\nprofile default");  // until power-up
    // The power cycle reconfigures from the flash, finds no valid image, leaves the FPGA
    // unconfigured and gives the reason.
    EXPECT_EQ(ok("power-cycle 0"), "ok");
    EXPECT_EQ(ok("fpga 0"),
              "state unconfigured\nconfig-done 0\nreason no firmware image (bad magic)");
    EXPECT_EQ(ok("boards"), "0 KX0001 B-KSX-T-002-01 unconfigured");
    // Register commands are refused while the FPGA runs nothing, and so are TDC commands.
    const ksim::ControlAnswer reg = run("reg 0 internal 1");
    EXPECT_FALSE(reg.ok);
    EXPECT_EQ(reg.text,
              "the FPGA of board KX0001 is not configured (no firmware image (bad magic))");
    EXPECT_FALSE(run("tdc-pll 0").ok);

    std::vector<uint8_t> image = ksim::make_firmware_image(*ksim::builtin_profile("daq40"));
    // Images are stored bit-reversed, as the dump test shows, so the daq40 image is reversed
    // before it is preloaded.
    for (uint8_t& b : image) b = ksim::reverse_bits(b);
    put_in_flash(image);
    EXPECT_EQ(ok("power-cycle KX0001"), "ok");
    EXPECT_EQ(ok("fpga 0"), "state flash\nconfig-done 1\nprofile daq40");
    EXPECT_EQ(ok("boards"), "0 KX0001 B-KSX-T-002-01 daq40");
    EXPECT_EQ(ok("reg 0 internal 4"), "2");  // daq40's two writers
}

}  // namespace
