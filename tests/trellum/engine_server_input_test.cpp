// A server that sends what it should not: frames whose tables share their
// contents, endless further blocks, reads it had reported lost, empty batches,
// more parts of one read than a read may have. Whatever it sends, the client
// stays within a small multiple of what arrived, can always be stopped, and
// hands every read back exactly once.

#include "common/logger_utils.h"
#include "testing/stand_in_server.h"
#include "tests/common/logging_capture.h"
#include "tests/trellum/called_block_fixture.h"
#include "tests/trellum/engine_fixture.h"
#include "trellum/read_processing_protocol.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Live and peak bytes of every C++ allocation in the process, so that a row can
// tell what one reply made in memory without depending on what ran before it.
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void* counted_new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    const std::int64_t live = g_live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (p != nullptr) {
        g_live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
        std::free(p);
    }
}
}  // namespace

// Every form that pairs with the plain deletes is replaced, so that no
// allocation made by the runtime's own form comes back to ours.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using called_block_test::Block;
using called_block_test::Sharing;
using engine_test::GENEROUS;
using engine_test::is_called;
using engine_test::make_read;
using interfaces::ReadList;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum_testing::RecordedRequest;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

constexpr std::uint32_t NUM_READS = 4;

Reply frame(const std::vector<std::uint8_t>& bytes) { return Reply::garbage(bytes); }

Block called_block(std::uint32_t read_tag) {
    Block block;
    block.read_tag = read_tag;
    block.strand_id = "strand-" + std::to_string(read_tag);
    return block;
}

// The stand-in with read handlers of our own: it accepts every block and
// batch, and answers GET_FIRST_CALLED_BLOCK and GET_NEXT_CALLED_BLOCK as the
// row says, by default with each accepted read called once.
struct HostileServer {
    StandInServer server;
    std::mutex mutex;
    std::vector<std::uint32_t> accepted;
    std::set<std::uint32_t> answered;
    std::size_t first_requests = 0;
    std::size_t next_requests = 0;
    std::function<std::optional<Reply>(HostileServer&, std::size_t)> first;  // nullopt: call the next read
    std::function<Reply(HostileServer&)> next = [](HostileServer&) { return Reply::message(ipc_tools::NONE_PENDING); };
    // Once set, read requests get no answer: the way out of a hang.
    std::atomic<bool> silent{false};

    HostileServer() {
        const auto accept = [this](ipc_tools::MessageType reply) {
            return [this, reply](const ipc_tools::Message&, const RecordedRequest& recorded) {
                std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t i = 0; i < recorded.read_tags.size(); ++i) {
                    if (recorded.kind == ipc_tools::PASS_READ_BATCH || recorded.block_indices[i] == 0) {
                        accepted.push_back(recorded.read_tags[i]);
                    }
                }
                return Reply::message(reply);
            };
        };
        server.set_handler(ipc_tools::PASS_READ_BATCH, accept(ipc_tools::BATCH_ACCEPTED));
        server.set_handler(ipc_tools::PASS_FIRST_RAW_BLOCK, accept(ipc_tools::RAW_BLOCK_ACCEPTED));
        server.set_handler(ipc_tools::PASS_NEXT_RAW_BLOCK, accept(ipc_tools::RAW_BLOCK_ACCEPTED));
        server.set_reply(ipc_tools::NO_MORE_DATA, Reply::message(ipc_tools::SUCCESS));
        server.set_handler(ipc_tools::GET_FIRST_CALLED_BLOCK, [this](const ipc_tools::Message&, const RecordedRequest&) {
            if (silent) {
                return Reply::silence();
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++first_requests;
            if (first) {
                if (std::optional<Reply> reply = first(*this, first_requests)) {
                    return *reply;
                }
            }
            return call_next();
        });
        server.set_handler(ipc_tools::GET_NEXT_CALLED_BLOCK, [this](const ipc_tools::Message&, const RecordedRequest&) {
            if (silent) {
                return Reply::silence();
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++next_requests;
            return next(*this);
        });
    }

    // The first accepted read not yet answered, called; NONE_PENDING 0 when none.
    Reply call_next() {
        for (const std::uint32_t tag : accepted) {
            if (answered.insert(tag).second) {
                return frame(called_block_test::block_message(called_block(tag)));
            }
        }
        return Reply::message(ipc_tools::NONE_PENDING);
    }
    std::uint32_t first_accepted() {
        answered.insert(accepted.front());
        return accepted.front();
    }
    std::size_t count(std::size_t HostileServer::*counter) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*counter;
    }
    bool wait_for(std::size_t HostileServer::*counter, std::size_t at_least) {
        const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
        while (count(counter) < at_least) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

enum class End { finish, finish_by_one_second, disconnect };

struct Row {
    std::string name;
    // Sets the answers; builds any large frame beforehand, outside the count.
    std::function<void(HostileServer&)> arrange = [](HostileServer&) {};
    // After the first reads are passed; may pass more into `passed`.
    std::function<void(HostileServer&, trellum::Client&, ReadList& back, std::uint32_t& passed)> during =
            [](HostileServer&, trellum::Client&, ReadList&, std::uint32_t&) {};
    End end = End::finish;
    // The reads handed in: tags 1 to num_reads, of this many samples each.
    std::uint32_t num_reads = NUM_READS;
    std::uint64_t samples = 500;
    // The hostile frame, built by arrange: the row's peak memory growth is
    // bounded by a multiple of its size. Null: not measured.
    std::shared_ptr<std::vector<std::uint8_t>> measured_frame;
    // How many such frames the server sends, each with its budget, and how
    // many whole copies of a read the row may make besides.
    std::size_t measured_frames = 1;
    std::size_t read_copies = 0;
    // Parts (sub-tags above 0) that come back with their read.
    std::size_t parts = 0;
    ClientStatus status = ClientStatus::disconnected;
    ConnectionError code = ConnectionError::no_error;
    std::string message_prefix;
    std::size_t called = NUM_READS;
    std::string warning;  // a warning record with exactly this text
    // finish's answer: true only when every read came back called.
    bool finished = true;
};

constexpr std::size_t PEAK_PER_FRAME_BYTE = 4;
// What the budget of one frame adds to its multiple, for small frames.
constexpr std::size_t FRAME_ALLOWANCE = 64 * 1024;
// Sub-tags 1..100 of one read of 500,000 samples: 100 copies of a megabyte
// for a few kilobytes on the wire, unless the parts are bounded.
constexpr std::uint32_t HOSTILE_PARTS = 100;
constexpr std::uint64_t SPLIT_READ_SAMPLES = 500000;

Block part_block(std::uint32_t sub_tag) {
    Block block = called_block(1);
    block.sub_tag = sub_tag;
    return block;
}

Row too_many_parts(std::string name, bool in_one_batch) {
    Row row;
    row.name = std::move(name);
    row.num_reads = 1;
    row.samples = SPLIT_READ_SAMPLES;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    row.measured_frame = bytes;
    if (in_one_batch) {
        row.arrange = [bytes](HostileServer& h) {
            std::vector<Block> blocks;
            for (std::uint32_t sub_tag = 1; sub_tag <= HOSTILE_PARTS; ++sub_tag) {
                blocks.push_back(part_block(sub_tag));
            }
            *bytes = called_block_test::batch_message(blocks);
            h.first = [bytes](HostileServer& s, std::size_t n) -> std::optional<Reply> {
                if (n == 1) {
                    s.first_accepted();
                    return frame(*bytes);
                }
                return std::nullopt;
            };
        };
        // The whole batch is refused before a part is made: what the read's
        // own messages hold is all it may cost.
        row.read_copies = 2;
        row.message_prefix = "Failed to pull from server, incorrectly formed read batch.";
    } else {
        row.measured_frames = HOSTILE_PARTS;
        row.read_copies = trellum::ReadProcessingProtocol::MAX_PARTS_PER_READ;
        row.arrange = [bytes](HostileServer& h) {
            *bytes = called_block_test::block_message(part_block(1));
            auto frames = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
            for (std::uint32_t sub_tag = 1; sub_tag <= HOSTILE_PARTS; ++sub_tag) {
                frames->push_back(called_block_test::block_message(part_block(sub_tag)));
            }
            h.first = [frames](HostileServer& s, std::size_t n) -> std::optional<Reply> {
                if (n == 1) {
                    s.first_accepted();
                }
                if (n <= frames->size()) {
                    return frame((*frames)[n - 1]);
                }
                return std::nullopt;
            };
        };
        // The parts up to the limit were taken in; they come back with the read.
        row.parts = trellum::ReadProcessingProtocol::MAX_PARTS_PER_READ - 1;
        row.message_prefix = "Too many parts for read 1: sub-tag 32 is beyond the 32 parts a read may have.";
    }
    row.status = ClientStatus::error;
    row.code = ConnectionError::invalid_response;
    row.called = 0;
    row.finished = false;
    row.warning = "Refused read 1: the server returned sub-tag 32, beyond the 32 parts a read may have.";
    return row;
}

Row refused(std::string name, Block block) {
    Row row;
    row.name = std::move(name);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    row.measured_frame = bytes;
    row.arrange = [block, bytes](HostileServer& h) {
        *bytes = called_block_test::block_message(block);
        h.first = [bytes](HostileServer& s, std::size_t n) -> std::optional<Reply> {
            if (n == 1) {
                s.first_accepted();
                return frame(*bytes);
            }
            return std::nullopt;
        };
    };
    row.status = ClientStatus::error;
    row.code = ConnectionError::invalid_response;
    row.message_prefix = "Malformed called block for read 1: ";
    row.called = 0;
    row.finished = false;
    return row;
}

Row endless_blocks(std::string name, End end) {
    Row row;
    row.name = std::move(name);
    row.arrange = [](HostileServer& h) {
        Block first = called_block(1);
        first.num_blocks = std::numeric_limits<std::uint32_t>::max();
        const auto first_bytes = called_block_test::block_message(first);
        Block further = called_block(1);
        further.block_type = 3;
        const auto further_bytes = called_block_test::block_message(further);
        h.first = [first_bytes](HostileServer& s, std::size_t n) -> std::optional<Reply> {
            if (n == 1) {
                s.first_accepted();
                return frame(first_bytes);
            }
            return std::nullopt;
        };
        h.next = [further_bytes](HostileServer&) { return frame(further_bytes); };
    };
    row.during = [](HostileServer& h, trellum::Client&, ReadList&, std::uint32_t&) {
        ASSERT_TRUE(h.wait_for(&HostileServer::next_requests, 50));
    };
    row.end = end;
    row.called = 0;
    return row;
}

std::vector<Row> rows() {
    std::vector<Row> rows;
    {
        // 250,000 references to one table with an 800-byte SAM record: a
        // megabyte on the wire, 200 MB of SAM text if copied per reference.
        Block block = called_block(1);
        block.shared_alignments = {Sharing::table, 250000, std::string(800, 'S')};
        rows.push_back(refused("alignments referencing one table", block));
    }
    {
        // 20,000 tables referencing one 10 KB SAM record.
        Block block = called_block(1);
        block.shared_alignments = {Sharing::sam_text, 20000, std::string(10000, 'S')};
        rows.push_back(refused("alignments referencing one SAM text", block));
    }
    {
        // 10 MB of blanks: ten million empty fields, and no probabilities.
        Row row;
        row.name = "a 10 MB modified-base alphabet";
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        row.measured_frame = bytes;
        row.arrange = [bytes](HostileServer& h) {
            Block block = called_block(1);
            block.base_mod = true;
            block.alphabet = std::string(10000000, ' ');
            *bytes = called_block_test::block_message(block);
            h.first = [bytes](HostileServer& s, std::size_t n) -> std::optional<Reply> {
                if (n == 1) {
                    s.first_accepted();
                    return frame(*bytes);
                }
                return std::nullopt;
            };
        };
        rows.push_back(row);
    }
    rows.push_back(endless_blocks("4,294,967,295 blocks claimed, disconnect", End::disconnect));
    {
        Row row = endless_blocks("4,294,967,295 blocks claimed, finish_by(1)", End::finish_by_one_second);
        row.status = ClientStatus::disconnected;
        rows.push_back(row);
    }
    {
        // The server reports every read lost, the client hands them back, then
        // the server returns one of them after all.
        Row row;
        row.name = "a lost read returned late";
        row.arrange = [](HostileServer& h) {
            h.first = [](HostileServer& s, std::size_t n) -> std::optional<Reply> {
                if (n == 1) {
                    for (const std::uint32_t tag : s.accepted) {
                        s.answered.insert(tag);
                    }
                    return Reply::message(ipc_tools::NONE_PENDING, std::string(), 1);
                }
                if (n == 2) {
                    return frame(called_block_test::block_message(called_block(2)));
                }
                return std::nullopt;
            };
        };
        row.during = [](HostileServer&, trellum::Client& client, ReadList& back, std::uint32_t& passed) {
            ReadList lost = engine_test::collect(client, NUM_READS);
            ASSERT_EQ(lost.size(), NUM_READS);
            back.splice(back.end(), lost);
            ReadList more;
            for (std::uint32_t tag = NUM_READS + 1; tag <= 2 * NUM_READS; ++tag) {
                more.push_back(make_read(tag, 500));
            }
            ASSERT_TRUE(engine_test::pass_all(client, more));
            passed = 2 * NUM_READS;
        };
        row.warning = "Dropped read 2: the server returned it after reporting it lost.";
        row.finished = false;  // the lost reads came back uncalled
        rows.push_back(row);
    }
    {
        // Empty completed batches for a while: the exchange idles between them.
        Row row;
        row.name = "empty completed batches";
        auto empty = std::make_shared<std::atomic<bool>>(true);
        row.arrange = [empty](HostileServer& h) {
            const auto bytes = called_block_test::batch_message({});
            h.first = [empty, bytes](HostileServer&, std::size_t) -> std::optional<Reply> {
                if (*empty) {
                    return frame(bytes);
                }
                return std::nullopt;
            };
        };
        row.during = [empty](HostileServer& h, trellum::Client&, ReadList&, std::uint32_t&) {
            ASSERT_TRUE(h.wait_for(&HostileServer::first_requests, 3));
            const auto start = std::chrono::steady_clock::now();
            const std::size_t before = h.count(&HostileServer::first_requests);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::size_t asked = h.count(&HostileServer::first_requests) - before;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            // An idle turn sleeps 10 ms: no more requests than that allows.
            EXPECT_LE(asked, static_cast<std::size_t>(elapsed.count() / 10 + 10));
            *empty = false;
        };
        rows.push_back(row);
    }
    rows.push_back(too_many_parts("sub-tags 1 to 100 of one read in one batch", true));
    rows.push_back(too_many_parts("sub-tags 1 to 100 of one read in 100 frames", false));
    return rows;
}

TEST(EngineServerInput, EveryReadComesBackOnceWhateverTheServerSends) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        logging_test::CapturedRecords captured;
        HostileServer hostile;
        row.arrange(hostile);

        engine_test::ClientSettings settings;
        settings.block_size = 4000;
        // Every row ends by a stop or by the reads' return, never by a
        // time-out: a loaded machine (sanitizers, a 10 MB frame) must not
        // make one, whose reconnection would meet the old session's reads.
        settings.request_timeout_ms = engine_test::REQUEST_TIMEOUT_MS;
        auto client = engine_test::connected_client(hostile.server, settings);
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);

        ReadList reads;
        for (std::uint32_t tag = 1; tag <= row.num_reads; ++tag) {
            reads.push_back(make_read(tag, row.samples));
        }
        const std::int64_t live_before = g_live_bytes.load();
        g_peak_bytes = live_before;

        ASSERT_TRUE(engine_test::pass_all(*client, reads));
        ReadList back;
        std::uint32_t passed = row.num_reads;
        row.during(hostile, *client, back, passed);

        // A stop must end the exchange: a client still blocked after the
        // generous bound is a failure, and a silenced server then frees it.
        std::packaged_task<bool()> ending([&]() {
            switch (row.end) {
            case End::finish:
                return client->finish_by(60);
            case End::finish_by_one_second:
                return client->finish_by(1);
            case End::disconnect:
                client->disconnect();
                return false;
            }
            return false;
        });
        auto result = ending.get_future();
        std::thread ender(std::move(ending));
        if (result.wait_for(GENEROUS) != std::future_status::ready) {
            ADD_FAILURE() << "the client could not be stopped";
            hostile.silent = true;
        }
        ender.join();
        const bool finished = result.get();
        EXPECT_EQ(finished, row.end == End::finish && row.finished);

        const auto& state = client->get_connection_state();
        EXPECT_EQ(state.get_status(), row.status);
        const trellum::ErrorState error = state.get_error_state();
        EXPECT_EQ(error.code, row.code) << error.message;
        EXPECT_EQ(error.message.rfind(row.message_prefix, 0), 0u) << error.message;

        client->get_completed_reads(back, interfaces::ReadPriority::medium);
        std::map<std::uint64_t, int> times;
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> parts;
        std::size_t called = 0;
        for (const auto& read : back) {
            if (read.sub_tag != 0) {
                ++parts[{read.read_tag, read.sub_tag}];
                continue;
            }
            ++times[read.read_tag];
            called += is_called(read) ? 1 : 0;
        }
        EXPECT_EQ(times.size(), passed);
        for (const auto& [tag, count] : times) {
            EXPECT_EQ(count, 1) << "read " << tag;
        }
        EXPECT_EQ(called, row.called);
        EXPECT_EQ(parts.size(), row.parts);
        for (const auto& [tags, count] : parts) {
            EXPECT_EQ(count, 1) << "read " << tags.first << " part " << tags.second;
            EXPECT_LT(tags.second, trellum::ReadProcessingProtocol::MAX_PARTS_PER_READ);
        }
        back.clear();
        client.reset();

        if (row.measured_frame) {
            const std::int64_t grown = g_peak_bytes.load() - live_before;
            const std::size_t frame_size = row.measured_frame->size();
            std::size_t bound = PEAK_PER_FRAME_BYTE * frame_size;
            if (row.read_copies != 0 || row.measured_frames != 1) {
                // A copy of the read: its samples and a generous allowance for its metadata.
                const std::size_t read_bytes = row.samples * sizeof(std::int16_t) + 16 * 1024;
                bound = row.read_copies * read_bytes + row.measured_frames * (bound + FRAME_ALLOWANCE);
            }
            std::printf("[ %s ] peak growth %lld bytes (bound %zu), %zu frame(s) of %zu bytes\n", row.name.c_str(),
                        static_cast<long long>(grown), bound, row.measured_frames, frame_size);
            EXPECT_LE(grown, static_cast<std::int64_t>(bound))
                    << "peak growth in bytes, " << row.measured_frames << " frame(s) of " << frame_size;
        }
        if (!row.warning.empty()) {
            std::size_t seen = 0;
            for (const auto& record : captured.records()) {
                seen += record.channel == "warning" && record.message == row.warning ? 1 : 0;
            }
            EXPECT_EQ(seen, 1u) << row.warning;
        }
    }
}

}  // namespace
