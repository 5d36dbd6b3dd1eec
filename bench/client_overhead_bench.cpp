// What the engine client itself adds to the wire: one client streaming reads
// of 256,000 samples to a lean server that answers every request of the
// streaming turns from replies made before timing starts (the connection
// set-up goes on to a stand-in server), against a bare ZeroMQ request/reply
// loop that moves messages of the same sizes in the same turns. The engine's
// own messages from a bare request socket to the lean server show the lean
// server's share. With the server out of the way, the remaining excess is
// the client's: its worker turns, copies, locks and hand-offs.
// Each case first runs one untimed round, as engine_bench does.
// The machine's load moves these figures a lot: compare them within one run
// only (--benchmark_repetitions and --benchmark_enable_random_interleaving
// help on a shared machine).

#include "bench/engine_streaming.h"
#include "bench/ratio_reporter.h"
#include "bench/steady_heap.h"

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/read_caller.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/client.h"
#include "trellum/read_message_builder.h"

#include <benchmark/benchmark.h>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_streaming::READ_SAMPLES;
constexpr std::uint64_t READS_PER_ITERATION = engine_streaming::READS_PER_ROUND;
constexpr std::uint32_t REQUEST_TIMEOUT_MS = 5000;
using engine_streaming::Bytes;
using engine_streaming::CLIENT_ID;
using engine_streaming::bytes_of;
using engine_streaming::called_block;
using engine_streaming::BareServer;

Bytes simple(ipc_tools::MessageType kind) { return bytes_of(ipc_tools::Message(kind, CLIENT_ID, 0, "")); }

std::int64_t bytes_processed(const benchmark::State& state) {
    return static_cast<std::int64_t>(state.iterations() * READS_PER_ITERATION * engine_streaming::bytes_per_read());
}

// Answers the streaming requests from replies made beforehand: blocks and
// batches are accepted, GET_FIRST_CALLED_BLOCK gets the called block of the
// read accepted first of those not yet returned (NONE_PENDING when there is
// none), a heartbeat its echo and
// NO_MORE_DATA a SUCCESS. Every other request goes to the stand-in server
// and its reply back.
class LeanServer {
public:
    LeanServer()
            : m_router(m_context, zmq::socket_type::router),
              m_upstream(m_context, zmq::socket_type::req),
              m_accepted(simple(ipc_tools::RAW_BLOCK_ACCEPTED)),
              m_batch_accepted(simple(ipc_tools::BATCH_ACCEPTED)),
              m_echo(simple(ipc_tools::HEARTBEAT_ECHO)),
              m_none_pending(simple(ipc_tools::NONE_PENDING)),
              m_success(simple(ipc_tools::SUCCESS)) {
        m_router.set(zmq::sockopt::linger, 0);
        m_router.bind("tcp://127.0.0.1:*");
        const std::string endpoint = m_router.get(zmq::sockopt::last_endpoint);
        m_address = endpoint.substr(std::string("tcp://").size());
        m_upstream.set(zmq::sockopt::linger, 0);
        m_upstream.connect("tcp://" + m_stand_in.address());
        m_thread = std::thread([this] { serve(); });
    }
    ~LeanServer() {
        m_stop = true;
        m_thread.join();
    }
    const std::string& address() const { return m_address; }

    // Called blocks for these tags, made before the reads go out.
    void prepare(std::uint64_t first_tag, std::uint64_t count) {
        std::map<std::uint32_t, Bytes> made;
        for (std::uint64_t tag = first_tag; tag < first_tag + count; ++tag) {
            made.emplace(static_cast<std::uint32_t>(tag), called_block(static_cast<std::uint32_t>(tag)));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_called.swap(made);
    }

private:
    // Nothing may leave the thread: a failure ends the serving, and the
    // client's requests then time out.
    void serve() noexcept {
        try {
            while (!m_stop) {
                if (!engine_streaming::request_waiting(m_router)) {
                    continue;
                }
                zmq::message_t identity;
                zmq::message_t delimiter;
                zmq::message_t request;
                (void)m_router.recv(identity);
                (void)m_router.recv(delimiter);
                (void)m_router.recv(request);
                m_router.send(identity, zmq::send_flags::sndmore);
                m_router.send(zmq::message_t(), zmq::send_flags::sndmore);
                answer(ipc_tools::Message(std::move(request)));
            }
        } catch (const std::exception& e) {
            std::cerr << "the lean server stopped: " << e.what() << "\n";
        }
    }

    void answer(ipc_tools::Message request) {
        switch (request.get_type()) {
            case ipc_tools::PASS_FIRST_RAW_BLOCK:
                m_pending.push_back(request.get_message_data()->content_as_ReadBlockData()->read_tag());
                m_router.send(zmq::buffer(m_accepted));
                return;
            case ipc_tools::PASS_READ_BATCH:
                for (const auto* read : *request.get_message_data()->content_as_ReadBatchData()->reads()) {
                    m_pending.push_back(read->read_tag());
                }
                m_router.send(zmq::buffer(m_batch_accepted));
                return;
            case ipc_tools::GET_FIRST_CALLED_BLOCK:
                if (!m_pending.empty()) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_router.send(zmq::buffer(m_called.at(m_pending.front())));
                    m_pending.pop_front();
                } else {
                    m_router.send(zmq::buffer(m_none_pending));
                }
                return;
            case ipc_tools::HEARTBEAT_PING:
                m_router.send(zmq::buffer(m_echo));
                return;
            case ipc_tools::NO_MORE_DATA:
                m_router.send(zmq::buffer(m_success));
                return;
            default: {
                zmq::message_t forwarded;
                request.transfer_to_zmq(forwarded);
                m_upstream.send(forwarded, zmq::send_flags::none);
                zmq::message_t reply;
                (void)m_upstream.recv(reply);
                m_router.send(reply, zmq::send_flags::none);
            }
        }
    }

    trellum_testing::StandInServer m_stand_in;
    zmq::context_t m_context{1};
    zmq::socket_t m_router;
    zmq::socket_t m_upstream;
    std::string m_address;
    const Bytes m_accepted;
    const Bytes m_batch_accepted;
    const Bytes m_echo;
    const Bytes m_none_pending;
    const Bytes m_success;
    std::mutex m_mutex;
    std::map<std::uint32_t, Bytes> m_called;
    std::deque<std::uint32_t> m_pending;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

interfaces::ReadList make_reads(std::uint64_t first_tag, std::uint64_t count) {
    return engine_streaming::make_reads(first_tag, count, READ_SAMPLES);
}

// As engine_bench streams: a feeder keeps the queue fed while the caller
// collects, and the steady window after the first reads is timed.
using engine_streaming::stream_reads;

void engine_to_lean_server(benchmark::State& state) {
    LeanServer server;
    ipc_tools::ConnectionInfo info;
    info.config_name = "stand_in_fast";
    info.client_name = "client-overhead-bench";
    trellum::Client client(READ_SAMPLES, 64, 10, false, nullptr);
    client.connect(server.address(), REQUEST_TIMEOUT_MS, 5, info);
    if (client.get_connection_state().get_status() != trellum::ClientStatus::connected) {
        state.SkipWithError("the client could not connect");
        return;
    }
    std::uint64_t tag = 1;
    auto next_reads = [&] {
        constexpr std::uint64_t count = engine_streaming::WARM_UP_READS + READS_PER_ITERATION;
        interfaces::ReadList reads = engine_streaming::round_of_reads(tag, READ_SAMPLES);
        server.prepare(tag, count);
        tag += count;
        return reads;
    };
    stream_reads(client, next_reads());  // warm-up, untimed
    for (auto _ : state) {
        state.SetIterationTime(stream_reads(client, next_reads()).steady);
    }
    client.finish_by(10);
    state.SetBytesProcessed(bytes_processed(state));
}
BENCHMARK(engine_to_lean_server)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The engine's messages, built before timing, from a bare request socket to
// the lean server.
void bare_client_to_lean_server(benchmark::State& state) {
    LeanServer server;
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("tcp://" + server.address());
    std::uint64_t tag = 1;
    auto next_blocks = [&] {
        std::vector<ipc_tools::Message> blocks;
        for (const auto& read : make_reads(tag, READS_PER_ITERATION)) {
            blocks.push_back(std::move(trellum::build_block_messages(read, READ_SAMPLES, CLIENT_ID).at(0)));
        }
        server.prepare(tag, READS_PER_ITERATION);
        tag += READS_PER_ITERATION;
        return blocks;
    };
    auto turns = [&socket](std::vector<ipc_tools::Message> blocks) {
        zmq::message_t reply;
        for (auto& block : blocks) {
            zmq::message_t frame;
            block.transfer_to_zmq(frame);
            socket.send(frame, zmq::send_flags::none);
            (void)socket.recv(reply);
            ipc_tools::Message get(ipc_tools::GET_FIRST_CALLED_BLOCK, CLIENT_ID, 0, "");
            get.transfer_to_zmq(frame);
            socket.send(frame, zmq::send_flags::none);
            (void)socket.recv(reply);
        }
    };
    turns(next_blocks());  // warm-up, untimed
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ipc_tools::Message> blocks = next_blocks();
        state.ResumeTiming();
        turns(std::move(blocks));
    }
    state.SetBytesProcessed(bytes_processed(state));
}
BENCHMARK(bare_client_to_lean_server)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void bare_zeromq(benchmark::State& state) {
    BareServer server;
    engine_streaming::BareClient client(server);
    client.turns();  // warm-up, untimed
    for (auto _ : state) {
        client.turns();
    }
    state.SetBytesProcessed(bytes_processed(state));
}
BENCHMARK(bare_zeromq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // As engine_bench: the heap of a long-running process, not fresh mappings
    // for every block of 512 kB.
    bench::keep_freed_memory_in_heap();
    return bench::run_with_ratios(
            argc, argv,
            {{"a bare ZeroMQ request/reply loop with the same message sizes",
              "bare_zeromq/iterations:5/real_time",
              {"engine_to_lean_server/iterations:5/manual_time", "bare_client_to_lean_server/iterations:5/real_time"}}});
}
