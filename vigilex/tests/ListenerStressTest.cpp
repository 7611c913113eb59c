// Many file accesses at once while the scan server answers, stalls and restarts and the
// registration, exclusions and switch change under them; and stop waiting for the callbacks
// still running. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "ListenerFixture.h"

using zanvo::testing::ScanReplyMode;
using Clock = std::chrono::steady_clock;

class ListenerStressTest : public ListenerFixture {};

// Callbacks of one scope held inside the listener while it stops.
struct HeldCallbacks {
    const char* name;
    int reads;   // vnode-scope decisions
    int closes;  // file-operation rescans
};

void PrintTo(const HeldCallbacks& h, std::ostream* os) {
    *os << h.name;
}

class ListenerStopTest : public ListenerFixture,
                         public ::testing::WithParamInterface<HeldCallbacks> {};

TEST_P(ListenerStopTest, Stop_ReturnsOnlyOnceRunningCallbacksEnded) {
    const HeldCallbacks& held = GetParam();
    const int total = held.reads + held.closes;
    HoldingChecker checker(connector, "held");
    listener->setFileChecker(&checker);
    enableAndRegister();
    server.setScanReplyMode(ScanReplyMode::Silent);
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < total; ++i) {
        vnode_t vp = file("held" + std::to_string(i), "x");
        bool read = i < held.reads;
        threads.emplace_back([&, vp, read] {
            if (read)
                access(vp, KAUTH_VNODE_READ_DATA);
            else
                xnu::deliverFileOpClose(user, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
            ++ended;
        });
    }
    ASSERT_TRUE(server.waitForRequests(total, std::chrono::seconds(5)));
    ASSERT_EQ(ended.load(), 0) << "every callback is still running";
    ASSERT_EQ(checker.released.load(), 0);

    // The held callbacks go on only well after the stop took the listeners away and began to
    // wait: a stop that does not wait for them returns at its first look, while they are held.
    std::thread opener([&] {
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (xnu::listenerCount(KAUTH_SCOPE_VNODE) != 0 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        checker.open();
    });
    auto start = Clock::now();
    EXPECT_TRUE(listener->stop());
    EXPECT_EQ(checker.released.load(), total) << "stop returned while callbacks still ran";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 0);
    opener.join();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ended.load(), total);
    vnode_t again = file("held0", "x");
    EXPECT_EQ(access(again, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER) << "nobody listens";
}

INSTANTIATE_TEST_SUITE_P(Scopes, ListenerStopTest,
                         ::testing::Values(HeldCallbacks{"VnodeDecisions", 8, 0},
                                           HeldCallbacks{"FileOperationRescans", 0, 2}),
                         ::testing::PrintToStringParamName());

TEST_F(ListenerStressTest, ManyAccesses_ServerStallsRestartsAndRegistrationChanges) {
    enableAndRegister();
    std::vector<vnode_t> clean;
    for (int i = 0; i < 6; ++i)
        clean.push_back(file("clean" + std::to_string(i), "harmless"));
    vnode_t infected = infectedFile("bad.bin");
    std::string excludedDir = dir.path() + "/skipme";
    vnode_t excluded = vnodeFor(excludedDir + "/x");
    const kauth_action_t actions[] = {KAUTH_VNODE_READ_DATA, KAUTH_VNODE_WRITE_DATA,
                                      KAUTH_VNODE_EXECUTE,
                                      KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA};

    std::atomic<bool> running{true};
    std::atomic<long> calls{0}, denied{0}, wrongAnswers{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 rnd(seed);
        proc_t self = xnu::makeProcess(5000 + static_cast<int>(seed), 900, "worker", 501);
        while (running) {
            unsigned pick = rnd() % 10;
            vnode_t vp = pick < 6 ? clean[pick] : pick < 9 ? infected : excluded;
            if (rnd() % 5 == 0) {
                xnu::deliverFileOpClose(self, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
            } else {
                int r = access(vp, actions[rnd() % 4], self);
                if (r == KAUTH_RESULT_DENY)
                    ++denied;
                if ((r == KAUTH_RESULT_DENY && vp != infected) ||
                    (r != KAUTH_RESULT_DENY && r != KAUTH_RESULT_DEFER))
                    ++wrongAnswers;
            }
            ++calls;
        }
        xnu::releaseProcess(self);
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < 16; ++i)
        workers.emplace_back(worker, i + 1);

    auto until = Clock::now() + std::chrono::seconds(4);
    std::mt19937 rnd(99);
    while (Clock::now() < until) {
        switch (rnd() % 7) {
            case 0:
                server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_TRUE(server.start());
                break;
            case 1:
                server.setDelay(std::chrono::milliseconds(1200));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                server.setDelay(std::chrono::milliseconds(0));
                break;
            case 2:
                listener->clear_ssrv_info();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                listener->set_ssrv_info(kScanServerPid, sockPath.c_str());
                break;
            case 3:
                listener->scanreq_excludedir(excludedDir.c_str());
                listener->scanreq_excludedir(dir.file("clean1").c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                listener->scanreq_clear_excludedir(dir.file("clean1").c_str());
                break;
            case 4:
                listener->scanreq_enabler(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                listener->scanreq_enabler(true);
                break;
            case 5:
                listener->scanreq_exclude_b2b_pid(5003);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                listener->scanreq_clear_b2b_pid();
                break;
            default:
                listener->scanreq_clear_all_excludes();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
        }
    }
    listener->set_ssrv_info(kScanServerPid, sockPath.c_str());
    listener->scanreq_enabler(true);
    running = false;
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_GT(calls.load(), 100);
    EXPECT_GT(denied.load(), 0) << "the scan server answered at times";
    auto start = Clock::now();
    EXPECT_TRUE(listener->stop());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}
