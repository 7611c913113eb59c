#include "PocoPipeSystemCall.h"

#include "MacosToolsFixture.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <string>

using ZANVO::PocoPipeCall;
using ZANVO::TCommandList;

namespace {

struct PipelineCase {
    const char* name;
    TCommandList commands;
    std::string expected;
};

void PrintTo(const PipelineCase& c, std::ostream* os) {
    *os << c.name;
}

class PocoPipeCallTest : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PocoPipeCallTest, ReturnsLastOutputOrEmpty) {
    const PipelineCase& c = GetParam();
    const TCommandList before = c.commands;
    EXPECT_EQ(PocoPipeCall(c.commands), c.expected);
    EXPECT_EQ(c.commands, before);
}

const PipelineCase kPipelines[] = {
    {"OneCommandKeepsFinalLineBreak", {{"printf", "alpha\nbeta\n"}}, "alpha\nbeta\n"},
    {"SecondCommandReadsFirstOutput", {{"printf", "alpha\nbeta\n"}, {"grep", "beta"}}, "beta\n"},
    {"GrepFindingNothingGivesEmpty", {{"printf", "alpha\n"}, {"grep", "zzz"}}, ""},
    {"MissingProgramGivesEmpty", {{"zanvo-no-such-program", "x"}}, ""},
    {"MissingSecondProgramGivesEmpty", {{"printf", "x\n"}, {"zanvo-no-such-program"}}, ""},
    {"FailingFirstCommandGivesEmpty", {{"false"}, {"printf", "never\n"}}, ""},
    {"CommandKilledBySignalGivesEmpty", {{"sh", "-c", "kill -9 $$"}}, ""},
    {"SuccessWithoutOutputGivesEmpty", {{"true"}}, ""},
    {"FirstCommandReadingInputSeesItsEnd", {{"cat"}}, ""},
    {"ThreeStages",
     {{"printf", "/dev/disk1 4,000 1\n/dev/disk2 9 2\n"},
      {"head", "-n", "1"},
      {"awk", "{ print $2 }"}},
     "4,000\n"},
    {"ArgumentsArriveUnchanged",
     {{"printf", "[%s]\n", "a b", "it's", "\"q\"", "$HOME", "*", ""}},
     "[a b]\n[it's]\n[\"q\"]\n[$HOME]\n[*]\n[]\n"},
    {"QuoteBlankQuoteDeletesBlanksAndQuotes",
     {{"printf", "name: Intel(R) Core 'x'\n"}, {"cut", "-d", ":", "-f2-"}, {"tr", "-d", "' '"}},
     "Intel(R)Corex\n"},
};

INSTANTIATE_TEST_SUITE_P(Pipelines, PocoPipeCallTest, ::testing::ValuesIn(kPipelines),
                         [](const ::testing::TestParamInfo<PipelineCase>& info) {
                             return std::string(info.param.name);
                         });

std::string Numbers(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

TEST(PocoPipeCall, OutputLargerThanPipeBufferArrivesWhole) {
    const std::string expected = Numbers(200000);
    ASSERT_GT(expected.size(), 1000000u);
    EXPECT_EQ(PocoPipeCall({{"seq", "1", "200000"}}), expected);
    EXPECT_EQ(PocoPipeCall({{"seq", "1", "200000"}, {"cat"}}), expected);
    EXPECT_EQ(PocoPipeCall({{"seq", "1", "200000"}, {"wc", "-l"}}), "200000\n");
}

TEST(PocoPipeCall, LargeErrorOutputDoesNotBlock) {
    EXPECT_EQ(PocoPipeCall({{"sh", "-c", "seq 1 200000 >&2; echo done"}}), "done\n");
}

TEST(PocoPipeCall, NextCommandLeavingInputUnreadDoesNotHurt) {
    // head ends after one line; the rest of its input cannot be delivered.
    EXPECT_EQ(PocoPipeCall({{"seq", "1", "200000"}, {"head", "-n", "1"}}), "1\n");
    EXPECT_EQ(PocoPipeCall({{"printf", "still here\n"}}), "still here\n");
}

TEST(PocoPipeCall, CommandsAfterFailureAreNotStarted) {
    ASSERT_TRUE(InSandbox()) << "run through ctest: this case writes to /tmp";
    const std::string marker = "/tmp/pipe-marker";
    EXPECT_EQ(PocoPipeCall({{"printf", "x\n"}, {"grep", "zzz"}, {"touch", marker}}), "");
    EXPECT_FALSE(Poco::File(marker).exists());
    EXPECT_EQ(PocoPipeCall({{"printf", "x\n"}, {"grep", "x"}, {"touch", marker}}), "");
    EXPECT_TRUE(Poco::File(marker).exists());
}

TEST(PocoPipeCall, CommandsRunOneAfterAnother) {
    // Run side by side, cat would look for the mark before the first command wrote it.
    ASSERT_TRUE(InSandbox()) << "run through ctest: this case writes to /tmp";
    const std::string mark = "/tmp/pipe-order";
    EXPECT_EQ(PocoPipeCall({{"sh", "-c", "sleep 0.1; echo first > " + mark}, {"cat", mark}}),
              "first\n");
}

TEST(StdStringFromStream, ReadsToEndInBlocks) {
    Poco::Pipe outPipe;
    Poco::ProcessHandle child =
        Poco::Process::launch("seq", {"1", "5000"}, nullptr, &outPipe, nullptr);
    Poco::PipeInputStream stream(outPipe);
    EXPECT_EQ(ZANVO::StdStringFromStream(stream), Numbers(5000));
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
