// Cost of the wire layer against what it cannot avoid:
// - writing a full raw block (256000 samples) into a message, and reading one
//   back with verification, against copying the block's samples once;
// - a heartbeat through the request broker, against the same request and reply
//   bytes over a bare ZeroMQ request socket, both against one echoing server.
// Blocks of this size sit near glibc's mmap threshold, so the allocator's
// state moves the block figures a lot (MALLOC_MMAP_THRESHOLD_ pins it).

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/request_broker.h"
#include "testing/test_reads.h"

namespace {

// Times block messages and heartbeats, each beside a plainer way of moving the same bytes. The
// block benchmarks share one read, made on first use: its samples are copied once as the baseline,
// packed into a new message, or received from wire bytes prepared before the loop. The heartbeat
// benchmarks each start their own EchoServer thread and time one request and reply per iteration,
// over a plain socket or through the broker. main refers to the benchmarks by their registered
// names, so renaming a function means changing its string there too.
constexpr std::size_t BLOCK_SAMPLES = 256000;

// Made at the first call and then shared by reference, so the baseline copies the very samples
// that block_message packs.
const interfaces::ReadHolder& long_read() {
    static const interfaces::ReadHolder read = [] {
        interfaces::ReadHolder r;
        std::vector<std::int16_t> samples(BLOCK_SAMPLES);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The cast keeps the low 16 bits, so the ramp wraps around: i = 1057 gives 32767, and
            // i = 1058 gives 32798, which is stored as -32738.
            samples[i] = static_cast<std::int16_t>(i * 31);
        }
        r.datasets.emplace(dataset::raw_data, trellum_testing::raw_signal(std::move(samples)));
        r.metadata.insert("read_id", std::string("0a1b2c3d-read"));
        r.metadata.insert("strand_id", std::string("0a1b2c3d-strand"));
        r.metadata.insert("sampling_rate", 5000.0f);
        r.metadata.insert("daq_scaling", 0.25f);
        r.metadata.insert("daq_offset", 12.0f);
        r.metadata.insert("duration", std::uint64_t{BLOCK_SAMPLES});
        return r;
    }();
    return read;
}

ipc_tools::Message block_message() {
    // Reserves 256000 * 2 + 1024 = 513024 bytes: the samples plus some room for the fields around
    // them. A builder that outgrows its buffer has to reallocate and copy what it already holds,
    // which would add to the measured time.
    flatbuffers::FlatBufferBuilder builder(BLOCK_SAMPLES * sizeof(std::int16_t) + 1024);
    const auto block = ipc_tools::append_read_block_data(builder, long_read(), BLOCK_SAMPLES, 0, 1, 0);
    // Flatbuffers are built from the inside out, so the block must be complete before the message
    // around it; its offset means something only within this builder.
    ipc_tools::finish_message_data(builder, "client-1", tarpon_ipc::Content_ReadBlockData, block.Union());
    return ipc_tools::Message(builder);
}

void copy_block_samples(benchmark::State& state) {
    const auto samples = long_read().datasets.at(dataset::raw_data).view_array<std::int16_t>();
    for (auto _ : state) {
        // A new vector in each iteration makes the baseline pay for an allocation and a release as
        // well as the copy.
        std::vector<std::int16_t> copy(samples.data, samples.data + samples.size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_block_samples);

void build_block_message(benchmark::State& state) {
    for (auto _ : state) {
        ipc_tools::Message message = block_message();
        benchmark::DoNotOptimize(message.get_type());
    }
}
BENCHMARK(build_block_message);

void receive_block_message(benchmark::State& state) {
    ipc_tools::Message built = block_message();
    zmq::message_t bytes;
    // Done once, outside the loop, so the cost of building the message stays out of the receiving
    // figure.
    built.transfer_to_zmq(bytes);
    for (auto _ : state) {
        // The frame copy stands for what ZeroMQ hands over; verification is ours.
        ipc_tools::Message received{zmq::message_t(bytes.data(), bytes.size())};
        benchmark::DoNotOptimize(received.get_message_data());
    }
}
BENCHMARK(receive_block_message);

// A ROUTER socket on a loopback port that answers every request with the same
// HEARTBEAT_ECHO bytes.
class EchoServer {
public:
    EchoServer() : m_socket(m_context, zmq::socket_type::router) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:*");
        const std::string endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_address = endpoint.substr(std::string("tcp://").size());
        ipc_tools::Message echo(ipc_tools::HEARTBEAT_ECHO, "", 0, "");
        echo.transfer_to_zmq(m_echo);
        // Started last, because serve() uses the bound socket and the filled m_echo. From here on
        // only that thread may touch the socket, as ZeroMQ sockets are not for concurrent use.
        m_thread = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        // The serving loop sees the flag after at most one 20 ms wait without requests; joining
        // first keeps the socket open until the thread has left it.
        m_stop = true;
        m_thread.join();
    }
    const std::string& address() const { return m_address; }

private:
    void serve() {
        while (!m_stop) {
            zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            if ((item.revents & ZMQ_POLLIN) == 0) {
                continue;
            }
            // The router puts the sender's identity in front, and a request socket adds an empty
            // delimiter before its body. Both go back in the same order, so that the reply is
            // routed to its sender and accepted there.
            zmq::message_t identity, delimiter, body;
            if (!m_socket.recv(identity) || !m_socket.recv(delimiter) || !m_socket.recv(body)) {
                continue;
            }
            m_socket.send(identity, zmq::send_flags::sndmore);
            m_socket.send(delimiter, zmq::send_flags::sndmore);
            // Sends a copy of the bytes: sending m_echo itself would leave it empty for the next
            // request.
            m_socket.send(zmq::buffer(m_echo.data(), m_echo.size()), zmq::send_flags::none);
        }
    }

    // Declared before the socket so that it is destroyed after it; closing a context waits for its
    // sockets to close.
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
    std::string m_address;
    zmq::message_t m_echo;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void bare_request_reply(benchmark::State& state) {
    EchoServer server;
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("tcp://" + server.address());
    ipc_tools::Message ping(ipc_tools::HEARTBEAT_PING, "client-1", 0, "");
    zmq::message_t request_bytes;
    ping.transfer_to_zmq(request_bytes);
    for (auto _ : state) {
        socket.send(zmq::buffer(request_bytes.data(), request_bytes.size()), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply)) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
// Much of a round trip is spent waiting for the server's thread, which this thread's CPU time
// would miss. The option also adds /real_time to the registered name, as main spells it.
BENCHMARK(bare_request_reply)->UseRealTime();

void broker_heartbeat(benchmark::State& state) {
    EchoServer server;
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server.address(), 5000);
    for (auto _ : state) {
        broker.do_ping_server("client-1");
    }
}
BENCHMARK(broker_heartbeat)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(
        argc, argv,
        {{"copying the " + std::to_string(BLOCK_SAMPLES) + " samples of a block once", "copy_block_samples",
          {"build_block_message", "receive_block_message"}},
         {"the same request and reply over a bare request socket", "bare_request_reply/real_time",
          {"broker_heartbeat/real_time"}}});
}
