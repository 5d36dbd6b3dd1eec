#pragma once

// The exported interface of libtrellum, namespace apps: the one header a
// calling program includes. It brings the client (apps::Trellum), the read
// handle (apps::Read), the result and status enumerations with their text
// forms, the version record and the one-shot server queries (apps::server_query).

#include "apps/export.h"
#include "apps/read.h"
#include "apps/results.h"
#include "apps/server_query.h"
#include "apps/version_tag.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class TrellumImpl;
class PreparedPass;

// What the server told this client when it connected.
struct ConnectedServerInfo {
    std::string client_uid;       // the connection id the server assigned
    std::string server_version;
    std::string minimap_version;  // the aligner's version
    std::string devices;          // the server's device names, joined by "|"
};

// One client connection to a basecall server. Settings are kept while no
// connection exists; every connect makes a fresh connection that streams reads
// on a worker thread of its own. Every operation may be called from any thread.
class TRELLUM_EXPORT Trellum {
public:
    // Called with the previous status, the new status and the error text
    // ("[<code>] <message>"; "[no_error] " when there is none).
    using StateChangeHandler = std::function<void(ConnectionStatus, ConnectionStatus, std::string)>;
    using ThreadStartCallback = void (*)();

    // `address` is "host:port", a port alone (this machine), or an endpoint
    // "tcp://host:port", "ipc://<path>" or "inproc://<name>"; `config` the basecall
    // configuration to load; a non-empty `trace_folder` receives trace files;
    // with `warn_on_bad_read` every rejected read is logged as a warning with
    // its reason (validate_read gives the same reason without it).
    // The first construction in the process sets up logging.
    Trellum(std::string address, std::string config, std::string trace_folder = std::string(),
            bool warn_on_bad_read = false);
    // Ends the connection (its worker is joined) and drops every read still
    // held. A connect in progress (from a handler, say) is stopped, not
    // waited out: destruction lasts at most about one reply wait. A handler
    // called meanwhile finds no connection, and connect answers it failed.
    // Every handler call has returned when the destructor returns, also one
    // that reconnected from the thread of the connection it replaced.
    ~Trellum();
    Trellum(const Trellum&) = delete;
    Trellum& operator=(const Trellum&) = delete;

    // Setters: applied only while disconnected (success), else already_connected
    // and nothing changes. Take effect at the next connect.
    // Merges the parameters into those kept and hands them all to the server.
    // Known keys: client_name, barcode_kits, align_ref, bed_file,
    // minimap_opt_string (text); query_timeout, pass_read_timeout,
    // connection_timeout (ms), server_file_load_timeout, reconnect_timeout (s)
    // (uint32); max_message_size, max_reads_queued (at least 1 each),
    // max_server_read_failures (uint64); pair_by_channel, move_enabled (bool).
    // An integer of another type is taken when the member holds it exactly;
    // a bool, a floating-point number (even an integral one) or a text is not
    // an integer. A known key whose value cannot be taken: failed, nothing
    // changes, and a warning "set_params refused, nothing was changed:
    // parameter '<key>' <why>" says why for each (for example "is negative
    // (-1); it takes an integer from 0 to 4294967295"). Other keys are kept;
    // the client options of the handshake (barcode_list, trim_adapters,
    // chunk_size, ...) reach the server, and any other key is kept with a
    // warning that it has no effect.
    Result set_params(const quarl::data_wrappers::v2::Metadata& params);
    Result set_priority(Read::Priority priority);
    // Runs once on each connection's worker thread before it connects (null: none).
    Result set_callback_function(ThreadStartCallback callback);
    // Hears every status change of the connections made afterwards, on a thread
    // of the library; it may call back into this object.
    Result set_state_change_handler(StateChangeHandler handler);

    // Connects and waits until the server has loaded the configuration and
    // accepted the connection, or the attempt has failed (no time limit of its
    // own: the reconnect time-out bounds it). already_connected while
    // connected, failed while the status is error (until disconnect). An
    // address of none of the forms above: failed at once (the status stays
    // disconnected), and an error naming it and the forms accepted is logged
    // and given by get_error_message. A disconnect meanwhile stops it: failed.
    // Calls are serialised; one from the state-change handler while another
    // connect runs answers already_connected. Finished reads of the previous
    // connection not yet taken stay for get_completed_reads.
    Result connect();

    ConnectionStatus get_status() const;
    // "[<code>] <message>" while the status is error; after a connect that
    // refused a malformed address, that error as logged (until the next
    // connect or disconnect); else empty.
    std::string get_error_message() const;
    const std::string& get_address() const;
    // Of the last connection (also after it ended); no_connection before the first.
    Result get_basecalling_config(quarl::data_wrappers::v2::Metadata& config);
    Result get_connected_server_info(ConnectedServerInfo& info);
    Result get_alignment_sam_header(std::string& header);
    // The state report of this client and its connection, as JSON.
    std::string get_internal_state() const;

    // True when the read carries what the server needs; on false `reason`
    // says what is missing, on true it is left unchanged.
    bool validate_read(const Read& read, std::string& reason) const;
    // Hands a read to the connection, waiting up to `wait_ms` for room (0: the
    // pass_read_timeout parameter). On success the read has been taken (the
    // handle is left empty of data); otherwise it stays with the caller.
    // bad_read: invalid or refused (the reason is logged).
    PassReadResult pass_read(Read& read, std::uint32_t wait_ms = 0);
    // All the reads or none: afterwards `reads` holds exactly the reads not
    // taken, in their order (as new objects), also when an exception passes.
    PassReadResult pass_reads(std::vector<Read>& reads, std::uint32_t wait_ms = 0);
    // Appends the finished reads, one inner vector per read tag (a read with
    // the parts the server split it into); uncalled reads come back without sequence.
    void get_completed_reads(std::vector<std::vector<Read>>& reads);
    std::uint64_t num_completed_reads() const;
    // Samples of the reads queued and not yet sent.
    std::uint64_t num_buffered_samples() const;
    // No more reads will follow (reads are still accepted).
    void no_more_data();
    // Stops intake and waits until every read is back or `timeout_s` has
    // passed (0: no limit), then ends the connection. success, not_ready (time
    // out, or reads given back uncalled), failed (error), no_connection.
    Result finish(std::uint64_t timeout_s);
    // Ends the connection (an error status becomes disconnected). Several
    // threads may call finish and disconnect at once; each returns once the
    // connection has ended. During a connect (from another thread or the
    // handler) it stops that connect, which answers failed, and answers
    // success, also before the status has left disconnected. Returns within
    // about 100 ms plus one query_timeout (one round trip against a server
    // that answers at once); during the take-over after a reconnection, which
    // writes every read held again, add the copy of one block
    // (max_message_size bytes: blocks of tens of MB take up to about a second).
    Result disconnect();

    // This build's release numbers; the text is the build version text: the
    // numbers joined by ".", then "+" and nine hexadecimal digits of the source revision.
    static VersionTag get_software_version();
    // The wire protocol this library speaks: 23.0.0.
    static VersionTag get_protocol_version();
    // The version of this interface: 9.2.0.
    static VersionTag get_api_version();
    // The version of the data wrappers (metadata maps, datasets) that cross this interface: 2.0.0.
    static VersionTag get_data_wrappers_version();

private:
    // A pass in two steps, for the Python module (not installed).
    friend class PreparedPass;
    std::unique_ptr<TrellumImpl> m_impl;
};

}  // namespace apps
