// Messages about faulty options quote the user's text as typed, also text that holds one of
// the library's own placeholders ("%value%", ...): the library's own message never ends then.
#include "velk/frame/options_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/frame/action_cmd.h"
#include "velk/util/excerpt.h"

namespace po = boost::program_options;

namespace {

class NumberCmd : public ActionCmd {
  public:
    std::string name() override { return "number"; }
    std::string description() override { return "takes a number"; }
    po::options_description options() override {
        po::options_description desc;
        desc.add_options()("gain", po::value<int>(), "a number");
        return desc;
    }
};

// The message for the words and the arguments file, as the command prints it.
std::string refusal(std::vector<std::string> words, const std::string& arguments_file) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("options_error_" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    std::ofstream(path) << arguments_file;
    words.insert(words.begin(), "number");
    words.push_back("--args_file=" + path);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    NumberCmd cmd;
    po::options_description all = cmd.generic_options();
    all.add(cmd.options());
    std::string message;
    try {
        cmd.parse_arguments(static_cast<int>(argv.size()), argv.data(), all);
    } catch (po::error_with_option_name& e) {
        message = velk::options_error_message(e);
    }
    std::filesystem::remove(path);
    return message;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

}  // namespace

TEST(OptionsErrorTest, TextHoldingAPlaceholderIsQuotedAsTyped) {
    struct Case {
        std::vector<std::string> words;  // on the command line, before the arguments file
        std::string arguments_file;      // "TEXT" stands for the user's text
    };
    const Case cases[] = {
        {{"--gain", "TEXT"}, ""},  // a value that is no number
        {{}, "gain=TEXT\n"},       // the same in the arguments file
        {{"--TEXT"}, ""},          // an unknown option
        {{}, "TEXT\n"},            // a line that is no option
        {{}, "TEXT=1\n"},          // an unknown option in the arguments file
    };
    for (const Case& c : cases) {
        // The message with plain text shows where the text goes.
        const auto with = [&](const std::string& text) {
            std::vector<std::string> words = c.words;
            for (std::string& w : words)
                if (w.find("TEXT") != std::string::npos) w = replaced(w, "TEXT", text);
            const std::string file =
                c.arguments_file.empty() ? "" : replaced(c.arguments_file, "TEXT", text);
            return refusal(words, file);
        };
        const std::string plain = with("plain");
        ASSERT_NE(plain.find("plain"), std::string::npos) << plain;
        for (const std::string text : {"%value%", "%canonical_option%", "%option%",
                                       "%original_token%", "%invalid_line%", "%prefix%x%"}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(with(text), replaced(plain, "plain", text));
        }
    }
}

// A huge line of the arguments file is quoted by its start, whatever it holds (found by fuzzing:
// cut between the apostrophes of the message, a line full of apostrophes came through whole).
TEST(OptionsErrorTest, HugeLineIsQuotedByItsStartWhateverItHolds) {
    std::string line;
    while (line.size() < 100000) line += "ab'cd%value%";
    EXPECT_EQ(
        refusal({}, line + "\n"),
        "the options configuration file contains an invalid line '" + velk::excerpt(line) + "'");
}
