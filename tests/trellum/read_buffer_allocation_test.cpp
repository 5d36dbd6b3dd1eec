// Running out of memory while the read buffer moves reads around must not
// lose one: every allocation of a reconnection's requeue is made to fail in
// turn, and every read handed in must still come back exactly once, with its
// samples, once the worker hands back what it holds.

#include "trellum/read_buffer.h"

#include "common/logger_utils.h"
#include "read_buffer_test_reads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

// Allocations of the arming thread are counted down; the one that reaches
// zero fails. Nothing else changes about them.
namespace {
thread_local long t_allocations_left = -1;  // negative: disarmed
thread_local bool t_failed = false;

void* failing_new(std::size_t size) {
    if (t_allocations_left >= 0 && t_allocations_left-- == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return failing_new(size); }
void* operator new[](std::size_t size) { return failing_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return failing_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using interfaces::ReadHolder;
using interfaces::ReadList;
using read_buffer_test::make_read;
using trellum::BufferQueueReadsResult;
using trellum::ReadBuffer;

// Tag and samples of every read the scene hands in.
const std::map<std::uint64_t, std::uint64_t> SAMPLES = {{1, 1500}, {2, 1200}, {3, 1100}, {4, 1300}, {20, 200}, {21, 300}};

// Reads 1, 2 and 3 in flight (2 with a completed part waiting for it), read 4
// queued alone and 20 and 21 queued in one batch.
void set_scene(ReadBuffer& buffer) {
    buffer.set_block_size(1000);
    buffer.set_max_input_queue_size(100);
    buffer.set_connection_id("conn-1");
    for (const std::uint64_t tag : {1, 2, 3}) {
        ReadHolder read = make_read(tag, SAMPLES.at(tag));
        ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::queued);
        buffer.reads_submitted();
    }
    ReadHolder part;
    part.read_tag = 2;
    part.sub_tag = 1;
    ASSERT_NE(buffer.add_temp_sub_read(part), nullptr);
    buffer.sub_read_retrieved(2, 1);
    ReadHolder alone = make_read(4, SAMPLES.at(4));
    ASSERT_EQ(buffer.queue_read(alone, 0), BufferQueueReadsResult::queued);
    ReadList batch;
    batch.push_back(make_read(20, SAMPLES.at(20)));
    batch.push_back(make_read(21, SAMPLES.at(21)));
    ASSERT_EQ(buffer.queue_reads(batch, 0), BufferQueueReadsResult::queued);
}

// The worker's end of a run: whatever is still queued or submitted comes
// back; then every read must have come out once, whole, and the part once.
void expect_every_read_back_once(ReadBuffer& buffer) {
    buffer.give_back_unfinished_reads();
    ReadList out;
    buffer.get_reads_out(out);
    std::map<std::uint64_t, int> reads;
    int parts = 0;
    for (const ReadHolder& read : out) {
        if (read.sub_tag != 0) {
            ++parts;
            continue;
        }
        ++reads[read.read_tag];
        const auto samples = read.datasets.find(dataset::raw_data);
        ASSERT_NE(samples, read.datasets.end()) << "read " << read.read_tag << " came back empty";
        EXPECT_EQ(samples->second.count, SAMPLES.at(read.read_tag)) << "read " << read.read_tag;
    }
    std::map<std::uint64_t, int> once;
    for (const auto& entry : SAMPLES) {
        once[entry.first] = 1;
    }
    EXPECT_EQ(reads, once);
    EXPECT_EQ(parts, 1);
    EXPECT_TRUE(buffer.all_reads_processed());
    EXPECT_EQ(buffer.num_queued_reads(), 0u);
    EXPECT_EQ(buffer.num_samples_in_queued_reads(), 0u);
}

// The reconnection either fails with bad_alloc (the worker then ends its run)
// or goes through, giving back what it could not requeue (or, after a stop,
// everything it requeued); the requeued entries can then be sent under the
// new id.
TEST(ReadBufferOutOfMemory, EveryAllocationOfARequeueMayFailWithoutLosingARead) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    struct Path {
        std::string name;
        std::size_t max_read_failures;
        bool stop;  // a stop after the first block written
    };
    const std::vector<Path> paths = {{"reads in flight requeued", 10, false},
                                     {"reads in flight given back", 0, false},
                                     {"stopped during the requeue", 10, true}};
    for (const auto& path : paths) {
        long failing = 0;
        for (;; ++failing) {
            SCOPED_TRACE(path.name + ", allocation " + std::to_string(failing) + " fails");
            ReadBuffer buffer;
            buffer.set_max_read_failures(path.max_read_failures);
            set_scene(buffer);
            int asked = 0;
            std::function<bool()> stopped;
            if (path.stop) {
                stopped = [&asked] { return ++asked > 1; };
            }
            bool threw = false;
            t_failed = false;
            t_allocations_left = failing;
            try {
                buffer.set_connection_id("conn-2", stopped);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            t_allocations_left = -1;
            if (!threw) {
                // Each entry still queued has messages that can be sent.
                while (buffer.num_queued_reads() > 0) {
                    const auto& messages = buffer.next_read_messages();
                    ASSERT_FALSE(messages.empty());
                    EXPECT_EQ(read_buffer_test::client_id_of(messages.front()), "conn-2");
                    buffer.reads_submitted();
                }
            }
            expect_every_read_back_once(buffer);
            if (::testing::Test::HasFailure() || !t_failed) {
                break;  // one failing allocation is enough to look at; past the last one, done
            }
        }
        EXPECT_GT(failing, 10) << "the requeue should allocate";
    }
}

}  // namespace
