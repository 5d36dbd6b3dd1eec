#pragma once

// The engine behind one connection of the public client: it owns the
// connection state, the connection protocol, the read processing protocol, the
// current read buffer and one worker thread, "client_worker", which connects,
// streams reads, reconnects at once after a time-out until the reconnect
// window has passed, and on its way out sends DISCONNECT and sets the final
// status. Callers on any thread queue reads, take finished reads, mark the end
// of input, wait for completion and disconnect.
//
// Every read handed in comes back through get_completed_reads, called or
// uncalled, whatever ends the worker's run; nothing the server sends and no
// failure inside the worker ends the process.

#include "common/latch.h"
#include "common/state_context.h"
#include "common/trace.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connection_info.h"
#include "trellum/client_connection_state.h"
#include "trellum/connection_protocol.h"
#include "trellum/read_buffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace trellum {

class AbstractReadProcessingProtocol;

// Reads prepared by Client::prepare_reads, for the read buffer of the run
// they were prepared in.
struct PreparedReads {
    std::shared_ptr<ReadBuffer> buffer;
    ReadBuffer::PreparedIntake intake;
};

// The system clock now plus `seconds`: the end of a reconnect window.
std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::int64_t seconds);

class Client : private common::diagnostics::tracing::TraceDomain<Client>,
               public common::diagnostics::state::StateProvider {
public:
    using ThreadStartCallback = void (*)();

    // The three sizes reach each read buffer the worker makes; enable_moves
    // asks the server for move tables; the callback (may be null) runs once on
    // the worker thread before its first connection attempt, while connect
    // waits inside this client: it may stop the client but must not destroy
    // it. A block size or an input-queue bound of 0 throws
    // std::invalid_argument.
    Client(std::uint64_t block_size, std::uint64_t max_input_queue_size, std::uint64_t max_read_failures,
           bool enable_moves, ThreadStartCallback thread_start_callback);
    // Stops and joins the worker (see the stops below). Contract: not on the
    // worker thread itself, that is, not from the thread-start callback, where
    // connect still waits inside this client.
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) = delete;
    Client& operator=(Client&&) = delete;

    // Length of the reconnect window in seconds; zero or less: one attempt,
    // no reconnection. Set before connect.
    void set_reconnect_timeout(std::int64_t seconds);

    ClientConnectionState& get_connection_state() { return m_client_connection_state; }
    const ClientConnectionState& get_connection_state() const { return m_client_connection_state; }

    // Starts the worker and waits, without limit, until it has connected for
    // the first time or has ended; the outcome is read from the connection
    // state. Called at most once per client.
    void connect(const std::string& address, std::uint32_t request_timeout_ms, std::uint32_t file_load_timeout_s,
                 ipc_tools::ConnectionInfo connection_info);

    // Queue a read (a list of reads), waiting up to wait_ms while the input
    // queue is full. Reads not taken stay with the caller. May throw what the
    // read buffer throws for a read it cannot take (ReadRefusedError, a read
    // whose messages cannot be written).
    ClientQueueReadsResult pass_read(interfaces::ReadHolder& read, std::uint64_t wait_ms);
    ClientQueueReadsResult pass_reads(interfaces::ReadList& reads, std::uint64_t wait_ms);

    // pass_reads in two steps, for a caller that must not hold others up
    // while messages are built: prepare_reads builds them (success, or the
    // answer pass_reads would give, the reads then staying in `reads`), and
    // commit_reads queues them without waiting (success; queue_full while the
    // queue is full; not_accepting_reads; nothing when they must be prepared
    // again after a reconnection), leaving them prepared on every answer but
    // success. Both throw as pass_reads. With `alone`, each read goes in
    // messages of its own, as with pass_read.
    ClientQueueReadsResult prepare_reads(interfaces::ReadList& reads, bool alone, PreparedReads& prepared);
    std::optional<ClientQueueReadsResult> commit_reads(PreparedReads& prepared);

    // Moves every finished read to the end of `reads`; the priority is not used.
    void get_completed_reads(interfaces::ReadList& reads, interfaces::ReadPriority priority);
    // NO_MORE_DATA is sent once the input queue is empty; reads are still accepted.
    void set_no_more_data();
    // Stops intake and waits (polling every 100 ms; 0 means no limit, else at
    // most 10 x timeout_s + 1 polls) until every read handed in is back or the
    // worker has ended, then stops the worker. True only when every read came
    // back called: none is left at the server or in the queue, and none was
    // handed back uncalled because it was lost or given up.
    bool finish_by(std::uint64_t timeout_s);
    // Stops the worker; an error status becomes disconnected.
    void disconnect();
    // finish_by, disconnect and the destructor may run on any number of
    // threads at once, in any mix; each returns once the worker has ended (on
    // the worker thread itself, from the thread-start callback, they only ask
    // it to stop). After a stop no new connection attempt is made and no new
    // request goes out; any reply wait of an attempt or connection in progress
    // ends within about 100 ms, and so does the push of a read's raw blocks
    // (the read comes back uncalled); the take-over after a reconnection,
    // which writes the messages of every read held again, ends between two
    // blocks (those reads come back uncalled). A registered client then sends
    // DISCONNECT with one reply wait of the request time-out, so a stop
    // returns within about 100 ms plus one request time-out (one round trip
    // against a server that answers), plus, during a take-over, the copy of
    // one block (max_message_size bytes: blocks of tens of MB take up to
    // about a second). A set-up cut short, a wait the stop ended, or a
    // connection whose last request timed out, ends without an error.

    std::uint64_t num_completed_reads() const;
    std::uint64_t num_buffered_samples() const;

    ConfigDetails get_basecalling_config() const;
    ipc_tools::ConnectedInfo get_connected_info() const;
    std::string get_alignment_sam_header() const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    std::shared_ptr<ReadBuffer> get_read_buffer();
    std::shared_ptr<const ReadBuffer> get_read_buffer() const;
    // The status is neither disconnected nor error.
    bool connection_status_is_active() const;
    void set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol);
    void set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol);

private:
    void start_worker_thread();
    // Asks the worker to stop: no more reads, no new attempt, no more waiting.
    void request_stop();
    void join_worker_thread();
    // The whole body of the worker thread.
    void worker_loop() noexcept;
    // The connection attempts and connections of one run: the error that
    // ended it, and whether DISCONNECT is owed for its last connection.
    ErrorState run_connections(ReadBuffer& worker_buffer, bool& send_disconnect);
    // Paces attempts that failed without waiting for a reply, so that a
    // server that refuses at once does not keep a core busy for the window.
    static void pause_after_fast_failure(std::chrono::steady_clock::duration attempt_time,
                                         std::chrono::system_clock::time_point deadline);
    std::shared_ptr<ReadBuffer> create_read_buffer();
    ClientQueueReadsResult map_queue_result(int result) const;

    ClientConnectionState m_client_connection_state;
    std::shared_ptr<AbstractConnectionProtocol> m_connection_protocol;
    mutable std::mutex m_read_buffer_mutex;
    std::shared_ptr<ReadBuffer> m_read_buffer;
    std::shared_ptr<AbstractReadProcessingProtocol> m_read_processing_protocol;
    ThreadStartCallback m_thread_start_callback;
    // Guards m_worker_thread: concurrent stops join it one at a time.
    std::mutex m_worker_thread_mutex;
    std::thread m_worker_thread;
    std::atomic<bool> m_accept_data{false};
    std::atomic<bool> m_stop_requested{false};
    mirel::utils::concurrency::Latch m_connected_latch{1};
    ipc_tools::ConnectionInfo m_connection_info;
    std::uint32_t m_file_load_timeout{0};
    std::atomic<std::int64_t> m_reconnect_timeout{300};
    std::uint64_t m_max_input_queue_size;
    std::uint64_t m_block_size;
    std::uint64_t m_max_read_failures;
};

}  // namespace trellum
