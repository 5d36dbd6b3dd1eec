#include "common/active_object.h"

#include "common/flag.h"
#include "common/log.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ActiveObject;
using mirel::utils::concurrency::Flag;

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Collects what tasks record, from any thread.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

TEST(ActiveObjectTest, RunsTasksInOrderOnOneWorker) {
    Journal journal;
    ActiveObject object("ordered");
    for (const char* name : {"A", "B", "C"}) {
        object.send([&journal, name] {
            journal.add(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            journal.add(std::string(name) + " done");
        });
    }
    object.flush();
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"A", "A done", "B", "B done", "C", "C done"}));
}

TEST(ActiveObjectTest, NamesWorkersAfterTheObjectCutTo15Characters) {
    struct Case {
        std::string name;
        std::string thread_name;
    } const cases[] = {
        {"conn_state_ntfy", "conn_state_ntfy"},
        {"a_name_of_twenty_chr", "a_name_of_twent"},
        {"tracing", "tracing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActiveObject object(c.name, 3u);
        Journal journal;
        for (int i = 0; i < 3; ++i) {
            object.send([&journal] { journal.add(current_thread_name()); });
        }
        object.flush();
        for (const auto& name : journal.get()) {
            EXPECT_EQ(name, c.thread_name);
        }
    }
    ActiveObject unnamed;
    std::string name;
    unnamed.send_blocking([&name] { name = current_thread_name(); });
    EXPECT_EQ(name, "active_object");
}

TEST(ActiveObjectTest, SendBlockingReturnsAfterTheTaskRanEvenWhenItThrows) {
    std::vector<std::string> handled;
    std::mutex handled_mutex;
    ActiveObject object("blocking", [&](std::exception const& e) {
        std::lock_guard<std::mutex> lock(handled_mutex);
        handled.push_back(e.what());
    });
    int value = 0;
    object.send_blocking([&value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        value = 42;
    });
    EXPECT_EQ(value, 42);

    object.send_blocking([] { throw std::logic_error("task failed"); });
    object.join();  // the worker has ended on the exception
    EXPECT_EQ(handled, std::vector<std::string>{"task failed"});
}

TEST(ActiveObjectTest, FlushWaitsForEveryQueuedTask) {
    ActiveObject object("flusher");
    std::atomic<int> finished{0};
    object.flush();  // idle: returns after its barrier
    for (int i = 0; i < 3; ++i) {
        object.send([&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++finished;
        });
    }
    object.flush();
    EXPECT_EQ(finished.load(), 3);
}

TEST(ActiveObjectTest, FlushWithSeveralWorkersAndConcurrentCallers) {
    ActiveObject object("pool", 4u);
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&object, &finished] {
            for (int round = 0; round < 20; ++round) {
                const int before = finished.load();
                int sent = 0;
                for (int i = 0; i < 10; ++i, ++sent) {
                    object.send([&finished] { ++finished; });
                }
                object.flush();
                EXPECT_GE(finished.load(), before + sent);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(finished.load(), 4 * 20 * 10);
}

TEST(ActiveObjectTest, JoinRunsQueuedTasksAndLaterTasksNeverRun) {
    auto object = std::make_unique<ActiveObject>("joiner");
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        object->send([&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++finished;
        });
    }
    object->join();
    EXPECT_EQ(finished.load(), 3);

    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    object->send([token, &ran] { ran = true; });
    token.reset();
    EXPECT_FALSE(watch.expired());  // still queued

    object->send_blocking([&ran] { ran = true; });  // returns at once: no worker left
    object->join();                                  // a second join returns at once
    object.reset();                                  // so does the destructor
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

TEST(ActiveObjectTest, DefaultHandlerLogsTheExceptionTextAndTheWorkerEnds) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    testing::internal::CaptureStderr();
    bool later_ran = false;
    {
        ActiveObject object("logged");
        object.send([] { throw std::runtime_error("disk on fire"); });
        object.send([&later_ran] { later_ran = true; });
        // The worker has ended: these return at once instead of waiting for ever.
        object.flush();
        object.send_blocking([&later_ran] { later_ran = true; });
    }
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(later_ran);
    // The default set-up writes error records to standard error; nothing in
    // this executable changes it afterwards.
    ASSERT_TRUE(common::logging::detail::probe(common::logging::detail::Channel::error));
    EXPECT_NE(output.find("disk on fire"), std::string::npos) << output;
}

TEST(ActiveObjectTest, NonStandardExceptionReachesTheHandlerAsRuntimeError) {
    std::string text;
    std::string type_ok;
    Flag handled;
    ActiveObject object("tracing", [&](std::exception const& e) {
        text = e.what();
        type_ok = dynamic_cast<const std::runtime_error*>(&e) != nullptr ? "runtime_error" : "other";
        handled.count_down();
    });
    object.send([] { throw 17; });
    handled.wait();
    object.join();
    EXPECT_EQ(text, "Unhandled error thrown in thread: tracing");
    EXPECT_EQ(type_ok, "runtime_error");
}

TEST(ActiveObjectTest, EmptyTaskIsHandledLikeAThrowingTask) {
    std::string text;
    ActiveObject object("empty", [&](std::exception const& e) { text = e.what(); });
    object.send(ActiveObject::Task{});
    object.join();
    EXPECT_EQ(text, std::bad_function_call().what());
}

// A worker that ends on an exception no longer holds up flushes or blocking
// sends: the callers wait only for the workers that remain.
TEST(ActiveObjectTest, WaitsReturnWhenWorkersEnd) {
    std::atomic<int> handled{0};
    ActiveObject object("shrinking", 2u, [&](std::exception const&) { ++handled; });
    Flag gate;
    // Hold one worker so that the other takes the throwing task.
    object.send([&gate] { gate.wait(); });
    object.send([] { throw std::runtime_error("one worker fewer"); });
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        object.flush();
        flushed = true;
    });
    gate.count_down();
    flusher.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(handled.load(), 1);

    int value = 0;
    object.send_blocking([&value] { value = 1; });  // the remaining worker runs it
    EXPECT_EQ(value, 1);

    // The last worker ends while a blocking send is queued behind it.
    Flag second_gate;
    object.send([&second_gate] {
        second_gate.wait();
        throw std::runtime_error("last worker gone");
    });
    std::thread releaser([&second_gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        second_gate.count_down();
    });
    bool ran = false;
    object.send_blocking([&ran] { ran = true; });
    releaser.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(handled.load(), 2);
    object.flush();  // no worker left: returns at once
}

// Counts down its flag when destroyed: queued behind the task that destroys an
// object, it tells that the object's queue (its first member, destroyed last)
// has gone.
struct SignalOnDestruction {
    explicit SignalOnDestruction(std::shared_ptr<Flag> flag) : flag(std::move(flag)) {}
    SignalOnDestruction(const SignalOnDestruction&) = delete;
    SignalOnDestruction& operator=(const SignalOnDestruction&) = delete;
    ~SignalOnDestruction() { flag->count_down(); }
    std::shared_ptr<Flag> flag;
};

// A task may destroy its own object on the object's worker (for example by
// dropping the last owner from a callback): the destructor must not join the
// calling worker, the other workers are still joined, later tasks never run,
// and the worker never touches the object again (ASan checks the last part).
TEST(ActiveObjectSelfDestructionTest, TaskDestroysItsOwnObject) {
    for (unsigned int workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        auto slot = std::make_shared<std::unique_ptr<ActiveObject>>(
            std::make_unique<ActiveObject>("self_destroy", workers));
        ActiveObject& object = **slot;
        auto gone = std::make_shared<Flag>();
        Flag may_destroy;
        object.send([slot, gone, &may_destroy] {
            may_destroy.wait();
            slot->reset();
            gone->count_down();
        });
        bool later_ran = false;
        if (workers == 1) {
            object.send([&later_ran] { later_ran = true; });
        }
        may_destroy.count_down();
        gone->wait();
        EXPECT_FALSE(later_ran);
    }
}

TEST(ActiveObjectSelfDestructionTest, DroppingAFinishedTaskDestroysItsObject) {
    auto owner = std::make_shared<ActiveObject>("task_owns");
    auto gone = std::make_shared<Flag>();
    Flag may_finish;
    std::atomic<bool> ran{false};
    // The task holds the last owner; the object goes when the worker drops the
    // finished task.
    owner->send([keep = owner, &may_finish, &ran] {
        may_finish.wait();
        ran = true;
    });
    owner->send([signal = std::make_shared<SignalOnDestruction>(gone)] {});
    owner.reset();
    may_finish.count_down();
    gone->wait();
    EXPECT_TRUE(ran.load());
}

TEST(ActiveObjectDeathTest, ThreadCountOutsideTheRangeViolatesTheContract) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    for (unsigned int count : {0u, 51u}) {
        SCOPED_TRACE(count);
        EXPECT_DEATH(ActiveObject("bad", count), "num_threads must be in range 1..MAX_NUM_THREADS");
    }
    for (unsigned int count : {1u, 50u}) {
        ActiveObject object("good", count);
        std::atomic<unsigned int> ran{0};
        for (unsigned int i = 0; i < count; ++i) {
            object.send([&ran] { ++ran; });
        }
        object.flush();
        EXPECT_EQ(ran.load(), count);
    }
}

TEST(ActiveObjectDeathTest, FlushAfterJoinViolatesTheContract) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    EXPECT_DEATH(
        {
            ActiveObject object("stopped");
            object.join();
            object.flush();
        },
        "Cannot flush an inactive active object\\.");
}

TEST(ActiveObjectDeathTest, PropagatePolicyEndsTheProcess) {
    EXPECT_DEATH(
        {
            ActiveObject object("propagating", ActiveObject::ExceptionHandlingPolicy::propagate);
            object.send([] { throw std::runtime_error("fatal"); });
            object.join();
        },
        "");
}

}  // namespace
