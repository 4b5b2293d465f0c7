// The SPI master: request layout, full-duplex reply, retries and the 128-address map dump.
#include "velk/core/velk_spi.h"

#include <gtest/gtest.h>

#include "kestrelix_fake_asic.h"
#include "read_failure_cases.h"
#include "thrown_by.h"

namespace {

class VelkSpiTest : public SpiBoardTest {
  protected:
    // Most tests use this descriptor: its second argument becomes the low nibble of the request's
    // first byte (0x72 here), its third the option byte, and its last reappears as the third byte
    // of the clock request.
    VelkSPI master() { return VelkSPI{board.get(), 2, 0, 3, true, 9}; }
};

TEST_F(VelkSpiTest, RequestCarriesWordsMostSignificantByteFirstAndReplyReplacesThem) {
    asic.banks[0x0A] = 0xABCD;
    uint64_t words[2] = {0x8A0000, 0x0B1234};
    // Two 24-bit words go out as three bytes each, most significant first, after the three header
    // bytes; the returned 6 is that payload count, 2 words × 3 bytes.
    EXPECT_EQ(master().write_read(2, words), 6u);
    EXPECT_EQ(fake().written,
              (std::vector<BYTE>{0x72, 0x00, 0x02, 0x8A, 0x00, 0x00, 0x0B, 0x12, 0x34}));
    // In the fake, a word whose top byte has 0x80 set reads the bank named by the rest of that
    // byte, so 0x8A0000 comes back as bank 0x0A's value, while a word without it writes its low 16
    // bits and is answered with zero.
    EXPECT_EQ(words[0], 0xABCDu);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(asic.banks[0x0B], 0x1234);
}

TEST_F(VelkSpiTest, OptionByteAndMasterNibbleComeFromTheDescriptor) {
    VelkSPI spi{board.get(), 0x13, 0x5A, 3, false, 0};
    uint64_t word = 0x0A1234;
    // The reply is scripted here, not taken from the fake chip, to show that all three reply
    // bytes, the first included, replace the word.
    fake().on_write = [this](const std::vector<BYTE>&) { fake().reply({0x0A, 0xAB, 0xCD}); };
    spi.write_read(1, &word);
    // Descriptor 0x13 keeps only its low nibble, 0x73 against 0x72 for descriptor 2, and 0x5A
    // appears unchanged as the option byte.
    EXPECT_EQ(fake().written, (std::vector<BYTE>{0x73, 0x5A, 0x01, 0x0A, 0x12, 0x34}));
    EXPECT_EQ(word, 0x0AABCDu);
}

TEST_F(VelkSpiTest, UnansweredTransferIsResentAfterAPauseAndTheInputDrained) {
    // One silent transfer: the master pauses once and resends the same words, which the now
    // answering fake reads from bank 3.
    asic.mute = 1;
    asic.banks[3] = 0x77;
    uint64_t word = 0x830000;
    master().write_read(1, &word);
    EXPECT_EQ(word, 0x77u);
    ASSERT_EQ(asic.transfers.size(), 2u);
    EXPECT_EQ(asic.transfers[0], asic.transfers[1]);
    EXPECT_EQ(count_sleeps(VelkSPI::retry_pause_ms), 1);
    EXPECT_TRUE(logs.has(el::Level::Debug, "Error in reading from ftdi, sleeping and retrying..."));
}

TEST_F(VelkSpiTest, ThirdFailedAttemptGivesUp) {
    // Three silent transfers use every attempt: two pauses fall between them, none after the last,
    // and the word is left as sent.
    asic.mute = 3;
    uint64_t word = 0x830000;
    try {
        master().write_read(1, &word);
        FAIL() << "no error";
    } catch (const std::string& error) {
        EXPECT_EQ(error, "Exceedeed spi write_read retries to ftdi");
    }
    EXPECT_EQ(asic.transfers.size(), 3u);
    EXPECT_EQ(count_sleeps(VelkSPI::retry_pause_ms), 2);
    EXPECT_EQ(word, 0x830000u);
}

TEST_F(VelkSpiTest, OnlyTheChannelsReadFailureIsRetriedWhateverTheText) {
    for (const ReadFailureCase& c : read_failure_cases()) {
        SCOPED_TRACE(c.name);
        forget_traffic();
        asic.banks[3] = 0x77;
        int attempts = 0;
        fake().on_write = [&](const std::vector<BYTE>& bytes) {
            // Only the first attempt fails, in the way the case describes; a retried case then
            // succeeds on its second attempt and reads bank 3.
            if (++attempts == 1) c.fail();
            asic.handle(fake(), bytes);
        };
        uint64_t word = 0x830000;
        EXPECT_EQ(thrown_by([&] { master().write_read(1, &word); }), c.error);
        EXPECT_EQ(attempts, c.retried ? 2 : 1);
        EXPECT_EQ(count_sleeps(VelkSPI::retry_pause_ms), c.retried ? 1 : 0);
        EXPECT_EQ(word, c.retried ? 0x77u : 0x830000u);
    }
}

TEST_F(VelkSpiTest, UninitializedMasterSendsNothing) {
    VelkSPI spi;
    uint64_t word = 0x123456;
    EXPECT_EQ(spi.write_read(1, &word), 0u);
    // Neither call reaches the board on an uninitialised master; each logs one Fatal line instead,
    // hence the two identical lines below.
    spi.set_clock_mhz(10);
    EXPECT_EQ(word, 0x123456u);
    EXPECT_TRUE(fake().written.empty());
    EXPECT_EQ(lines_at(el::Level::Fatal),
              (std::vector<std::string>{"SPI not initialized", "SPI not initialized"}));
}

TEST_F(VelkSpiTest, ClockDividerIsTheRoundedRatioTo30MHz) {
    struct Case {
        double mhz;
        BYTE divider;
    };
    // The divider is 30 divided by the clock, rounded: 10 gives 3, 7 gives 4.29 and so 4, and 30
    // gives 1.
    for (const Case c : {Case{10, 3}, Case{1, 30}, Case{7, 4}, Case{30, 1}}) {
        forget_traffic();
        master().set_clock_mhz(c.mhz);
        EXPECT_EQ(fake().written, (std::vector<BYTE>{0x50, 1, 9, c.divider})) << c.mhz;
    }
}

TEST_F(VelkSpiTest, MapDumpReadsEveryAddressWithTheDataWordAndLogsSeventeenLines) {
    asic.banks[0x11] = 0xBEEF;
    // The dump sends all 128 reads in one transfer, top byte 0x80 to 0xFF over the data word
    // 0x3FE0, and logs a header plus 16 rows of eight.
    master().read_any_spi_reg_addr(0x3fe0);
    ASSERT_EQ(asic.transfers.size(), 1u);
    const std::vector<uint32_t>& words = asic.transfers[0];
    ASSERT_EQ(words.size(), 128u);
    EXPECT_EQ(words.front(), 0x803FE0u);
    EXPECT_EQ(words[1], 0x813FE0u);
    EXPECT_EQ(words.back(), 0xFF3FE0u);
    const std::vector<std::string> lines = lines_at(el::Level::Info);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "SPI @\t  0\t  1\t  2\t  3\t  4\t  5\t  6\t  7");
    // Row 0x10 is the fourth line, after the header and rows 0x00 and 0x08; bank 0x11 sits in its
    // second column, printed in lower case.
    EXPECT_EQ(lines[3], "0x10\t0x0000\t0xbeef\t0x0000\t0x0000\t0x0000\t0x0000\t0x0000\t0x0000");
    EXPECT_EQ(lines[16].substr(0, 4), "0x78");
}

}  // namespace
