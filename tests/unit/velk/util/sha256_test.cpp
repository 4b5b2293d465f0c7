// SHA-256 against known digests, on both sides of every padding boundary (55/56 bytes take one
// or two final blocks, 64 a whole block more), and of a file.
#include "velk/util/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// With the 0x80 marker and the 8-byte length, 55 bytes fit one 64-byte block and 56 need a second;
// 119 and 120 are the same boundary one block later; 63, 64 and 65 sit around a whole block of
// data.
TEST(Sha256Test, KnownDigestsAcrossThePaddingBoundaries) {
    struct Case {
        size_t length;  // of a run of 'a'
        const char* digest;
    };
    for (const Case& c : {
             Case{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             Case{3, "9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0"},
             Case{55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
             Case{56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
             Case{63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
             Case{64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
             Case{65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
             Case{119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
             Case{120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
             Case{1000, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
         }) {
        // The length is streamed with a failure so the message names the case that broke.
        EXPECT_EQ(velk::sha256_hex(std::string(c.length, 'a')), c.digest) << c.length;
    }
    // A non-repeated input, so a digest that depended only on the length and the byte value could
    // not pass.
    EXPECT_EQ(velk::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, FileDigestOrNothingWhenUnreadable) {
    // TempDir ends with a path separator, so the name is appended without one.
    const std::string dir = ::testing::TempDir() + "sha256_test";
    // Removing first clears a directory left by an interrupted earlier run, so create_directory
    // starts from an empty one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    // The temporary stream is closed at the end of this statement, so the three bytes are on disk
    // before the digest is taken; binary mode writes them untranslated.
    std::ofstream(dir + "/abc", std::ios::binary) << "abc";
    EXPECT_EQ(velk::file_sha256_hex(dir + "/abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An unreadable path gives nullopt, not the digest of zero bytes.
    EXPECT_EQ(velk::file_sha256_hex(dir + "/missing"), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
