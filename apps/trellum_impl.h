#pragma once

// The implementation behind apps::Trellum: the caller's settings, kept while no
// connection exists, and the engine client of the last connect, to which every
// later call is forwarded. Not installed: callers see only apps/trellum.h.

#include "apps/results.h"
#include "apps/trellum.h"
#include "common/state_context.h"
#include "common/trace.h"
#include "data_library/data_wrappers/metadata.h"
#include "interfaces/read_holder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trellum {
class Client;
struct PreparedReads;
enum class ClientStatus : std::int32_t;
}  // namespace trellum

namespace apps {

class TrellumImpl : private common::diagnostics::tracing::TraceDomain<TrellumImpl>,
                    public common::diagnostics::state::StateProvider {
public:
    using StateChangeHandler = Trellum::StateChangeHandler;
    using ThreadStartCallback = Trellum::ThreadStartCallback;

    // What set_params sets, one member per key; the keys, their types and
    // their rules are listed once, in the implementation.
    struct Settings {
        std::string client_name;
        std::uint32_t timeout{2000};                   // query_timeout, ms
        std::uint32_t server_file_load_timeout{180};   // s
        std::uint32_t pass_read_timeout{0};            // ms
        std::uint32_t connection_timeout_ms{15000};    // connection_timeout
        std::uint32_t reconnect_timeout{300};          // s
        std::uint64_t block_size{256000};              // max_message_size, samples
        std::uint64_t max_reads_queued{20};
        std::string barcode_kits;
        std::string align_index_file;                  // align_ref
        std::string bed_file;
        std::string minimap2_opt_string;               // minimap_opt_string
        bool pair_by_channel{false};
        std::uint64_t max_server_read_failures{10};
        bool enable_moves{false};                      // move_enabled
    };

    TrellumImpl(std::string address, std::string model_set, bool warn_on_bad_read);
    // Drops the state registration, then the engine client (close has let
    // it go already when the object is destroyed through apps::Trellum).
    ~TrellumImpl() override;
    TrellumImpl(const TrellumImpl&) = delete;
    // The work of destruction, done once while the object is still whole and
    // reachable: drops the state registration, refuses every later connect,
    // stops the engine client in place (so that a connect in progress ends
    // within a reply wait) and waits for that connect, then lets every engine
    // client go (workers joined, last notifications delivered): no handler
    // call runs after it returns. A handler that calls back in during it
    // finds a usable object without a connection.
    void close();
    TrellumImpl& operator=(const TrellumImpl&) = delete;

    Result set_params(const quarl::data_wrappers::v2::Metadata& params);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(ThreadStartCallback callback);
    Result set_state_change_handler(StateChangeHandler handler);
    Result connect();

    ConnectionStatus get_status() const;
    std::string get_error_message() const;
    const std::string& get_address() const { return m_address; }
    Result get_basecalling_config(quarl::data_wrappers::v2::Metadata& config) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;
    Result get_alignment_sam_header(std::string& header) const;
    std::string get_internal_state() const;
    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    bool validate_read(const interfaces::ReadHolder& read, std::string& reason) const;
    PassReadResult pass_read(interfaces::ReadHolder& read, uint32_t wait_ms);
    PassReadResult pass_reads(interfaces::ReadList& reads, uint32_t wait_ms);
    // The two steps of apps::PreparedPass. prepare_reads validates and
    // stamps the reads as pass_reads does and has `engine`, the engine client
    // of the connection now, build their messages; commit_reads hands them to
    // that engine client without waiting.
    PassReadResult prepare_reads(interfaces::ReadList& reads, bool alone, std::shared_ptr<trellum::Client>& engine,
                                 trellum::PreparedReads& prepared);
    static std::optional<PassReadResult> commit_reads(trellum::Client& engine, trellum::PreparedReads& prepared);
    void get_completed_reads(std::vector<std::vector<Read>>& reads);
    std::uint64_t num_completed_reads() const;
    std::uint64_t num_buffered_samples() const;
    void no_more_data();
    Result finish(std::uint64_t timeout_s);
    Result disconnect();

    // The high-frequency scope of pass_read and pass_reads, and their result
    // line, whose text is made only when that trace is active.
    static common::diagnostics::tracing::Trace open_hftrace(std::string name) {
        return create_hftrace(std::move(name));
    }
    static void trace_pass_result(const char* name, PassReadResult result);

private:
    // The settings that connect hands to a new engine client, copied under
    // m_settings_mutex so that a setter on another thread never tears them.
    struct ConnectSettings;

    std::shared_ptr<trellum::Client> client() const;
    // Makes an engine client whose last owner hands it over to let_go
    // instead of destroying it, when let_go waits for it.
    static std::shared_ptr<trellum::Client> make_engine(const ConnectSettings& settings);
    // Destroys an engine client that m_client no longer holds, on this
    // thread, once every other call has put its copy down; on the client's
    // own notification thread (a handler that reconnects) it is parked
    // instead. With keep_reads its worker is joined first and its finished
    // reads, not yet taken, are kept for the next get_completed_reads.
    void let_go(std::shared_ptr<trellum::Client> engine, bool keep_reads);
    // Destroys the parked engine clients that this thread can destroy (all
    // but the one whose notification it is running), waiting for their
    // handler calls to return.
    void destroy_parked();
    // True when this thread is running this object's state-change handler.
    bool in_own_handler() const;
    // Writes strand_id, duration and the priority on a validated read.
    void stamp_read(interfaces::ReadHolder& read) const;
    // Validates and stamps every read: false at the first that is not
    // valid, with why in `reason`.
    bool validate_and_stamp(interfaces::ReadList& reads, std::string& reason) const;
    uint32_t effective_wait(uint32_t wait_ms) const;
    // The caller's handler, shared with the adapters registered with engine
    // clients, so that an adapter never needs this object: an engine client
    // may deliver a late notification while the handler is being replaced.
    // The adapter copies the handler under the lock and calls the copy without it.
    struct HandlerSlot {
        std::mutex mutex;
        StateChangeHandler handler;
    };

    common::diagnostics::state::context::RegisteredProviderToken m_provider_token;
    mutable std::mutex m_client_mutex;
    // Serialises connect calls: one engine client is made and connected at
    // a time. Not held while the previous engine client is let go: its last
    // notifications may reach a handler that calls connect.
    std::mutex m_connect_mutex;
    std::condition_variable m_connect_finished;
    bool m_connecting{false};
    // Set by a disconnect during a connect (m_connect_mutex): that connect
    // puts no engine client in place afterwards. Read under m_client_mutex.
    std::atomic<bool> m_connect_stopped{false};
    // Set by close: no engine client is put in place afterwards.
    std::atomic<bool> m_closed{false};
    // Engine clients let go on their own notification thread, which cannot
    // destroy them (that would wait for the very call it is running); the
    // next connect or close on another thread destroys them.
    std::mutex m_parked_mutex;
    std::vector<std::unique_ptr<trellum::Client>> m_parked;
    // Finished reads of replaced engine clients that the caller has not taken yet.
    mutable std::mutex m_kept_reads_mutex;
    interfaces::ReadList m_kept_reads;
    // Guards m_settings, m_callback and m_params: only the setters, connect
    // and the state report use them.
    mutable std::mutex m_settings_mutex;
    // Read without a lock on the path of every read.
    std::atomic<std::int32_t> m_priority{static_cast<std::int32_t>(Read::Priority::MEDIUM_PRIORITY)};
    // m_settings.pass_read_timeout, for the path of every read.
    std::atomic<std::uint32_t> m_pass_read_timeout{0};
    std::atomic<bool> m_duplex{false};
    const std::string m_address;
    const std::string m_model_set;
    Settings m_settings;
    // Kept as given: every refused read is logged with its reason, whatever it says.
    const bool m_warn_on_bad_read;
    ThreadStartCallback m_callback{nullptr};
    const std::shared_ptr<HandlerSlot> m_state_change_handler;
    std::shared_ptr<trellum::Client> m_client;
    // Why the last connect refused the address, until the next connect or
    // disconnect (m_client_mutex).
    std::string m_refusal;
    quarl::data_wrappers::v2::Metadata m_params;
};

}  // namespace apps
