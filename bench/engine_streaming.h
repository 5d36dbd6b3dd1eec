#pragma once

// What the engine benchmarks share: the reads they stream, the way a caller
// streams them through one engine client, the sizes of the messages of one
// read's turns, and the bare reply and request sockets that play those turns.

#include "interfaces/read_holder.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/read_caller.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/client.h"
#include "trellum/read_message_builder.h"

#include <gsl/util>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engine_streaming {

// Every benchmark read has this many samples and goes in one block message.
constexpr std::uint64_t READ_SAMPLES = 256000;
// How many reads one timed round streams.
constexpr std::uint64_t READS_PER_ROUND = 96;
// The connection id written into the messages made before timing.
inline const std::string CLIENT_ID = "client-1";

using Bytes = std::vector<std::uint8_t>;

// Waits up to 20 ms for a request on a serving socket: a serving loop that
// checks its stop flag between waits.
inline bool request_waiting(zmq::socket_t& socket) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, std::chrono::milliseconds(20));
    return (item.revents & ZMQ_POLLIN) != 0;
}

// The bytes of a message as they go on the wire.
inline Bytes bytes_of(ipc_tools::Message message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    const auto* data = static_cast<const std::uint8_t*>(frame.data());
    return Bytes(data, data + frame.size());
}

// The called read the stand-in makes of every benchmark read (they share
// their samples).
inline const interfaces::ReadHolder& called_read() {
    static const interfaces::ReadHolder called = [] {
        const interfaces::ReadHolder read = engine_test::make_read(1, READ_SAMPLES);
        trellum_testing::IncomingRead incoming;
        incoming.read_tag = 1;
        incoming.read_id = "read-1";
        incoming.strand_id = "strand-1";
        incoming.duration = READ_SAMPLES;
        const auto raw = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
        return std::move(trellum_testing::call_read(incoming, raw.data, raw.size, {}).back());
    }();
    return called;
}

// The called block of the benchmark read under the given tag.
inline Bytes called_block(std::uint32_t tag) {
    interfaces::ReadHolder read = called_read().copy_as_part(0);
    read.read_tag = tag;
    const auto bases = read.metadata.get<basecall_data::sequence_length>();
    return bytes_of(trellum_testing::build_called_block_message(read, 0, 1, 0, bases, false, CLIENT_ID));
}

// The sizes of the four messages of one read's turns, as the engine and the
// stand-in exchange them.
struct TurnSizes {
    std::size_t block = 0;
    std::size_t accepted = 0;
    std::size_t get_called = 0;
    std::size_t called = 0;
};

inline const TurnSizes& turn_sizes() {
    static const TurnSizes sizes = [] {
        TurnSizes s;
        auto blocks = trellum::build_block_messages(engine_test::make_read(1, READ_SAMPLES), READ_SAMPLES, CLIENT_ID);
        s.block = bytes_of(std::move(blocks.at(0))).size();
        s.accepted = bytes_of(ipc_tools::Message(ipc_tools::RAW_BLOCK_ACCEPTED, CLIENT_ID, 0, "")).size();
        s.get_called = bytes_of(ipc_tools::Message(ipc_tools::GET_FIRST_CALLED_BLOCK, CLIENT_ID, 0, "")).size();
        s.called = called_block(1).size();
        return s;
    }();
    return sizes;
}

inline std::uint64_t bytes_per_read() {
    const TurnSizes& s = turn_sizes();
    return s.block + s.accepted + s.get_called + s.called;
}

// A bare reply socket that answers a read's turns with bytes of the right
// sizes: the acceptance to a block, the called block to its request. Like a
// server returning different reads, it sends the called blocks from
// READS_PER_ROUND buffers in turn: the same bytes again and again would stay
// in cache, which no stream of reads does.
class BareServer {
public:
    BareServer() : m_socket(m_context, zmq::socket_type::rep) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:*");
        m_address = m_socket.get(zmq::sockopt::last_endpoint);
        m_thread = std::thread([this] { serve(); });
    }
    ~BareServer() {
        m_stop = true;
        m_thread.join();
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    const std::string& address() const { return m_address; }

private:
    void serve() {
        const TurnSizes& sizes = turn_sizes();
        const Bytes accepted(sizes.accepted, 1);
        const std::vector<Bytes> called(READS_PER_ROUND, Bytes(sizes.called, 2));
        std::size_t next_called = 0;
        while (!m_stop) {
            if (!request_waiting(m_socket)) {
                continue;
            }
            zmq::message_t request;
            if (!m_socket.recv(request)) {
                continue;
            }
            if (request.size() > sizes.get_called) {
                m_socket.send(zmq::buffer(accepted), zmq::send_flags::none);
            } else {
                m_socket.send(zmq::buffer(called[next_called]), zmq::send_flags::none);
                next_called = (next_called + 1) % called.size();
            }
        }
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_address;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A bare request socket that plays a read's turns: the block, then the
// request for a called read, READS_PER_ROUND times. Each turn's block
// comes from a buffer of its own, as each read's block does in the engine
// (one buffer sent again and again would stay in cache), and its bytes are
// copied into the message, as the engine copies samples into its builder.
class BareClient {
public:
    // Against the bare reply socket, with stand-in bytes of the right sizes.
    explicit BareClient(const BareServer& server) : m_socket(m_context, zmq::socket_type::req) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect(server.address());
        m_blocks.assign(READS_PER_ROUND, Bytes(turn_sizes().block, 3));
        m_get.assign(turn_sizes().get_called, 4);
    }

    // Against the stand-in at this address, with the engine's own messages: a
    // connection is opened first, then the blocks of READS_PER_ROUND distinct
    // reads (built once, tags 1 on) are passed in every round, as the engine
    // passes distinct reads. One read passed again and again would flatter the
    // stand-in: with two sockets it then takes 1.4 times as long as with one,
    // with distinct reads 1.6 times.
    BareClient(const std::string& stand_in_address, ipc_tools::ConnectionInfo info)
            : m_socket(m_context, zmq::socket_type::req) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect("tcp://" + stand_in_address);
        const auto connected = exchange(bytes_of(ipc_tools::Message(ipc_tools::CONNECT, "", 0, info.build_connection_string())));
        const ipc_tools::Message reply{zmq::message_t(connected.data(), connected.size())};
        const auto* simple = reply.get_message_data()->content_as_SimpleReplyData();
        const auto parsed = simple != nullptr && simple->text() != nullptr
                                    ? ipc_tools::ConnectedInfo::parse(simple->text()->str())
                                    : std::nullopt;
        if (!parsed) {
            throw std::runtime_error("the bare client could not connect to the stand-in");
        }
        m_blocks.reserve(READS_PER_ROUND);
        for (std::uint64_t tag = 1; tag <= READS_PER_ROUND; ++tag) {
            auto blocks = trellum::build_block_messages(engine_test::make_read(tag, READ_SAMPLES), READ_SAMPLES,
                                                        parsed->client_uid);
            m_blocks.push_back(bytes_of(std::move(blocks.at(0))));
        }
        m_get = bytes_of(ipc_tools::Message(ipc_tools::GET_FIRST_CALLED_BLOCK, parsed->client_uid, 0, ""));
    }

    void turns() {
        zmq::message_t reply;
        for (const auto& block : m_blocks) {
            m_socket.send(zmq::buffer(block), zmq::send_flags::none);
            (void)m_socket.recv(reply);
            m_socket.send(zmq::buffer(m_get), zmq::send_flags::none);
            (void)m_socket.recv(reply);
        }
    }

private:
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& request) {
        m_socket.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        (void)m_socket.recv(reply);
        const auto* data = static_cast<const std::uint8_t*>(reply.data());
        return std::vector<std::uint8_t>(data, data + reply.size());
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::vector<Bytes> m_blocks;
    Bytes m_get;
};

// Reads are made before timing starts: the caller's own work is not the engine's.
inline interfaces::ReadList make_reads(std::uint64_t first_tag, std::uint64_t count, std::uint64_t num_samples) {
    interfaces::ReadList reads;
    for (std::uint64_t i = 0; i < count; ++i) {
        reads.push_back(engine_test::make_read(first_tag + i, num_samples));
    }
    return reads;
}

// Reads that lead each streamed round before its timed window opens.
constexpr std::uint64_t WARM_UP_READS = 8;
// How many reads the streaming caller passes per call.
constexpr std::size_t READS_PER_CALL = 2;

// Passes all the reads, `per_call` at a time, each call waiting as long as
// it takes for room in the client's queue.
inline void pass_in_calls(trellum::Client& client, interfaces::ReadList& reads, std::size_t per_call) {
    while (!reads.empty()) {
        interfaces::ReadList chunk;
        auto end = reads.begin();
        std::advance(end, std::min(per_call, reads.size()));
        chunk.splice(chunk.end(), reads, reads.begin(), end);
        while (!chunk.empty()) {
            if (client.pass_reads(chunk, 1000) == trellum::ClientQueueReadsResult::not_accepting_reads) {
                throw std::runtime_error("the benchmark client stopped accepting reads");
            }
        }
    }
}

// How long a streamed round took.
struct StreamTimes {
    // From the first read passed to the last read back, as the time of
    // READS_PER_ROUND reads. A round starts from rest: its first read waits
    // for the worker's idle turn (10 ms, half of it on average) to end, which
    // a stream that runs on never meets.
    double from_rest = 0;
    // From the return of the WARM_UP_READS-th read to the return of the last:
    // the pace of a stream that runs on, as the time of READS_PER_ROUND reads.
    double steady = 0;
};

// Streams WARM_UP_READS + READS_PER_ROUND reads through the client as a
// caller that keeps the queue fed would: a feeder thread passes them a few
// at a time while this thread collects what comes back. Both ends see the
// same polling lag, so the steady window is neither shortened nor stretched
// by it.
inline StreamTimes stream_reads(trellum::Client& client, interfaces::ReadList reads) {
    constexpr auto COLLECT_INTERVAL = std::chrono::microseconds(100);
    if (reads.size() != WARM_UP_READS + READS_PER_ROUND) {
        throw std::logic_error("a streamed round holds WARM_UP_READS + READS_PER_ROUND reads");
    }
    const std::size_t count = reads.size();
    std::exception_ptr feeder_failure;
    const auto start = std::chrono::steady_clock::now();
    std::thread feeder([&client, &reads, &feeder_failure] {
        try {
            pass_in_calls(client, reads, READS_PER_CALL);
        } catch (...) {
            feeder_failure = std::current_exception();
        }
    });
    interfaces::ReadList back;
    std::chrono::steady_clock::time_point warm{};
    std::chrono::steady_clock::time_point end{};
    std::size_t back_at_warm = 0;
    {
        // The feeder is joined however the collecting ends.
        const auto join_feeder = gsl::finally([&feeder] { feeder.join(); });
        while (back.size() < count && client.connection_status_is_active()) {
            client.get_completed_reads(back, interfaces::ReadPriority::medium);
            if (back_at_warm == 0 && back.size() >= WARM_UP_READS) {
                warm = std::chrono::steady_clock::now();
                back_at_warm = back.size();
            }
            if (back.size() < count) {
                std::this_thread::sleep_for(COLLECT_INTERVAL);
            }
        }
        end = std::chrono::steady_clock::now();
    }
    if (feeder_failure) {
        std::rethrow_exception(feeder_failure);
    }
    if (back.size() < count) {
        throw std::runtime_error("the benchmark client ended before every read came back");
    }
    if (back_at_warm >= count) {
        throw std::runtime_error("the round came back too fast to time the reads after the first ones");
    }
    // Both times are scaled to READS_PER_ROUND reads; a poll may find more
    // than WARM_UP_READS back.
    const double whole = std::chrono::duration<double>(end - start).count();
    const double window = std::chrono::duration<double>(end - warm).count();
    return {whole * static_cast<double>(READS_PER_ROUND) / static_cast<double>(count),
            window * static_cast<double>(READS_PER_ROUND) / static_cast<double>(count - back_at_warm)};
}

// The reads of one streamed round, made before timing starts.
inline interfaces::ReadList round_of_reads(std::uint64_t first_tag, std::uint64_t num_samples) {
    return make_reads(first_tag, WARM_UP_READS + READS_PER_ROUND, num_samples);
}

}  // namespace engine_streaming
