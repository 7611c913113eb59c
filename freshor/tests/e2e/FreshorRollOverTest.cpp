// The log file rolls over at its size limit; ten rolled files stay.
#include "FreshorRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <set>
#include <ostream>
#include <string>
#include <vector>

using namespace freshor_test;

namespace {

const std::size_t kLimit = 10485760;

std::string rolledName(int day) {
    char name[64];
    std::snprintf(name, sizeof(name), "Freshor.log202001%02d-000000", day);
    return name;
}

std::vector<std::string> rolledNames(int first, int last) {
    std::vector<std::string> names;
    for (int day = first; day <= last; ++day) {
        names.push_back(rolledName(day));
    }
    return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string oldContent(std::size_t size) {
    std::string content;
    content.reserve(size);
    while (content.size() < size) {
        content += "2020-01-01 00:00:00,000000 old line\n";
    }
    content.resize(size);
    content.back() = '\n';
    return content;
}

// The one name of the log directory that was not there before the run.
std::string newName(const std::set<std::string>& before) {
    std::vector<std::string> added;
    const std::set<std::string> after = logDirNames();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? std::string() : added.front();
}

struct RollOverCase {
    const char* name;
    std::vector<std::string> present;  // in the log directory besides the full log file
    std::vector<std::string> kept;     // of those, what remains after the roll-over
};

void PrintTo(const RollOverCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshorRollOverTest : public ::testing::TestWithParam<RollOverCase> {};

TEST_P(FreshorRollOverTest, FullLog_RollsBeforeTheRunAndKeepsTenNewest) {
    const std::set<std::string> present(GetParam().present.begin(), GetParam().present.end());
    for (const std::string& name : present) {
        writeFile(ZANVO::Paths::kLogDir + name, name);
    }
    const std::string old = oldContent(kLimit);
    writeFile(ZANVO::Paths::kLogFile, old);

    const RunResult run = runFreshor({"--Silent=on"});

    ASSERT_EQ(run.status, kMissingCredentialsStatus) << run.err;
    EXPECT_EQ(run.out,
              "************** Rolling out [/var/log/zanvo/Freshor.log] because it reached [" +
                  std::to_string(kLimit) + " bytes]\n");
    const std::string rolled = newName(present);
    EXPECT_TRUE(std::regex_match(rolled, std::regex(R"(Freshor\.log[0-9]{8}-[0-9]{6})"))) << rolled;
    EXPECT_TRUE(readFile(ZANVO::Paths::kLogDir + rolled) == old);

    const std::set<std::string> after = logDirNames();
    std::set<std::string> kept;
    std::set_intersection(after.begin(), after.end(), present.begin(), present.end(),
                          std::inserter(kept, kept.end()));
    EXPECT_EQ(kept, std::set<std::string>(GetParam().kept.begin(), GetParam().kept.end()));

    const std::string fresh = readFile(ZANVO::Paths::kLogFile);
    EXPECT_NE(fresh.find(":INFO: Pid file created: "), std::string::npos) << fresh;
    EXPECT_LT(fresh.size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorRollOverTest,
    ::testing::Values(
        RollOverCase{"NothingRolledBefore", {"Other.log"}, {"Other.log"}},
        RollOverCase{"TwelveRolled", rolledNames(1, 12), rolledNames(4, 12)},
        // "Freshor.log.old" sorts before every stamp and so goes first.
        RollOverCase{"ForeignNameSortsFirst",
                     rolledNames(1, 9) + std::vector<std::string>{"Freshor.log.old", "Other.log"},
                     rolledNames(1, 9) + std::vector<std::string>{"Other.log"}},
        // "Freshor.logZ" sorts after every stamp: it stays and takes the place of a rolled file.
        RollOverCase{"ForeignNameSortsLast",
                     rolledNames(1, 10) + std::vector<std::string>{"Freshor.logZ"},
                     rolledNames(3, 10) + std::vector<std::string>{"Freshor.logZ"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Just below the limit, the line that crosses it still goes to the old file; the next one
// begins the new file.
TEST(FreshorRollOverTest, LogCrossingLimit_RollsAfterThatLine) {
    const std::string old = oldContent(kLimit - 1);
    writeFile(ZANVO::Paths::kLogFile, old);

    const RunResult run = runFreshor({"--Silent=on"});

    ASSERT_EQ(run.status, kMissingCredentialsStatus) << run.err;
    EXPECT_EQ(
        run.out.rfind(
            "************** Rolling out [/var/log/zanvo/Freshor.log] because it reached [", 0),
        0u)
        << run.out;
    const std::string rolled = readFile(ZANVO::Paths::kLogDir + newName({}));
    ASSERT_GT(rolled.size(), old.size());
    EXPECT_TRUE(rolled.compare(0, old.size(), old) == 0);
    EXPECT_NE(rolled.find(":INFO: Pid file created: ", old.size()), std::string::npos);
    const std::string fresh = readFile(ZANVO::Paths::kLogFile);
    EXPECT_EQ(fresh.find("Pid file created"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find(" LOGLEVEL: 10\n"), std::string::npos) << fresh;
}

}  // namespace
