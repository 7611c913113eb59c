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

TEST_F(ListenerStressTest, Stop_ReturnsOnlyOnceRunningCallbacksEnded) {
    HoldingChecker checker(connector, "held");
    listener->setFileChecker(&checker);
    enableAndRegister();
    server.setScanReplyMode(ScanReplyMode::Silent);
    constexpr int kReaders = 8;
    std::vector<vnode_t> files;
    for (int i = 0; i < kReaders; ++i)
        files.push_back(file("held" + std::to_string(i), "x"));
    vnode_t written = file("held-written", "x");
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (vnode_t vp : files)
        threads.emplace_back([&, vp] {
            access(vp, KAUTH_VNODE_READ_DATA);
            ++ended;
        });
    threads.emplace_back([&] {
        xnu::deliverFileOpClose(user, written, pathOf(written).c_str(),
                                KAUTH_FILEOP_CLOSE_MODIFIED);
        ++ended;
    });
    ASSERT_TRUE(server.waitForRequests(kReaders + 1, std::chrono::seconds(5)));
    ASSERT_EQ(ended.load(), 0) << "every callback is still running";
    ASSERT_EQ(checker.released.load(), 0);

    // The held scans go on once the stop has taken the listener away and waits for them.
    std::thread opener([&] {
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (xnu::listenerCount(KAUTH_SCOPE_VNODE) != 0 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        checker.open();
    });
    auto start = Clock::now();
    EXPECT_TRUE(listener->stop());
    EXPECT_EQ(checker.released.load(), kReaders + 1) << "stop returned while callbacks still ran";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 0);
    opener.join();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ended.load(), kReaders + 1);
    EXPECT_EQ(access(files[0], KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER) << "nobody listens";
}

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
