// velk::read_text_file: a regular file is read whole; a missing one, a directory and a FIFO
// are told apart, and a FIFO without a writer does not block.
#include "velk/util/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

class TextFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test gets a freshly emptied directory, so files and the FIFO from an earlier test
        // or run cannot change a result.
        dir = ::testing::TempDir() + "text_file_test";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(TextFileTest, ReadsARegularFileWhole) {
    // The text is far larger than one small read and ends in a line without a newline, so a read
    // that stops early or drops the tail fails.
    std::string text(200000, 'x');
    text += "\nlast line without end";
    std::ofstream(dir + "/f.txt") << text;
    const velk::TextFile file = velk::read_text_file(dir + "/f.txt");
    EXPECT_EQ(file.status, velk::TextFile::read);
    // EXPECT_TRUE on == keeps a failure from printing both 200 kB strings.
    EXPECT_TRUE(file.text == text);

    // The temporary stream creates an empty file, which still counts as read rather than missing.
    std::ofstream(dir + "/empty.txt");
    EXPECT_EQ(velk::read_text_file(dir + "/empty.txt").status, velk::TextFile::read);
}

TEST_F(TextFileTest, TellsWhatCannotBeRead) {
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/plain") << "x";
    struct Case {
        std::string path;
        velk::TextFile::Status status;
    };
    // A path through a regular file as if it were a directory counts as missing; /dev/null is a
    // character device, so it is not_regular like the FIFO, which has no writer and must not block
    // the read.
    for (const Case& c : {Case{dir + "/missing", velk::TextFile::missing},
                          Case{dir + "/plain/below", velk::TextFile::missing},
                          Case{dir + "/sub", velk::TextFile::directory},
                          Case{dir + "/fifo", velk::TextFile::not_regular},
                          Case{"/dev/null", velk::TextFile::not_regular}}) {
        const velk::TextFile file = velk::read_text_file(c.path);
        EXPECT_EQ(file.status, c.status) << c.path;
        // Whatever the failure, no text is returned.
        EXPECT_EQ(file.text, "") << c.path;
    }
}

}  // namespace
