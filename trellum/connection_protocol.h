#pragma once

// Setting up one engine client's connection to the server, on the client's
// worker thread: a new socket and a heartbeat, the loads of the basecall
// configuration, the alignment index and the BED file (waiting while the
// server answers LOADING), the configuration details and the SAM header of
// the index, the registration (CONNECT) and the query of the server's state;
// and DISCONNECT when a connection ends. Every failure ends as false (or a null
// adapter) with the reason in error_state(); a set-up never throws.

#include "common/trace.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "trellum/client_connection_state.h"
#include "trellum/load_wait.h"
#include "trellum/request_broker_adapter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trellum {

// The loaded configuration, as the client asked for it and the server described it.
struct ConfigDetails {
    std::string config_name;       // the name the client asked for
    std::string model_version_id;  // of the one configuration the server returned
    bool duplex{false};
};

// How the engine client holds its protocol.
class AbstractConnectionProtocol {
public:
    virtual ~AbstractConnectionProtocol() = default;

    // Stored unchecked for every later set-up; called before the worker starts.
    virtual void set_connection_params(const std::string& address, std::uint32_t request_timeout_ms) = 0;
    // The whole set-up. The protocol's own adapter, lent for the connection
    // that follows, or null with the reason in error_state().
    virtual RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                              std::uint32_t file_load_timeout_s) = 0;
    // Copies, safe from any thread while a set-up rewrites them.
    virtual ConfigDetails get_config_details() const = 0;
    virtual ipc_tools::ConnectedInfo get_connected_info() const = 0;
    virtual std::string get_alignment_file_header() const = 0;
    // The failure of the last set-up; read by the worker thread.
    virtual const ErrorState& error_state() const = 0;
    // Sends DISCONNECT for the last registration, also after stop_waiting:
    // one request with one reply wait of the request time-out (on a fresh
    // socket when the last request's reply is still awaited); failures are
    // only logged.
    virtual void disconnect_from_server() const = 0;
    // Called from any thread when the engine stops; every implementation must
    // honour it: a set-up in progress ends (false, with an error) within about
    // 100 ms, so does a reply wait of the connection lent out, a wait for a
    // loading server ends at once, and every later set-up and request fails at
    // once. DISCONNECT still goes out.
    virtual void stop_waiting() = 0;
};

class ConnectionProtocol : public AbstractConnectionProtocol,
                           private common::diagnostics::tracing::TraceDomain<ConnectionProtocol> {
public:
    // Waits between LOADING answers through load_wait (the steady clock when null).
    explicit ConnectionProtocol(ClientConnectionState& state, std::shared_ptr<LoadWait> load_wait = nullptr);

    ConnectionProtocol(const ConnectionProtocol&) = delete;
    ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

    void set_connection_params(const std::string& address, std::uint32_t request_timeout_ms) override;
    RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                      std::uint32_t file_load_timeout_s) override;
    ConfigDetails get_config_details() const override;
    ipc_tools::ConnectedInfo get_connected_info() const override;
    std::string get_alignment_file_header() const override;
    const ErrorState& error_state() const override { return m_error_state; }
    void disconnect_from_server() const override;
    void stop_waiting() override;

    // The steps of a set-up, in order; each sets its status first.
    bool prepare_connection();
    bool load_config();
    bool load_alignment_index();
    bool load_bed_file();
    bool connect();

    bool retrieve_config_details(const std::string& config_name);
    bool retrieve_alignment_file_header(const std::string& index);
    // Repeats the load every 500 ms while the server answers LOADING, until
    // the time-out has passed.
    bool load_file_on_server(ipc_tools::MessageType type, const std::string& text, std::uint32_t timeout_s);
    // One load request: true for SUCCESS; false for LOADING with no error set;
    // false with the error set for anything else.
    bool try_load_on_server(ipc_tools::MessageType type, const std::string& text);
    // Fills state with the text of the server's internal-state report.
    bool try_get_server_internal_state(std::string& state);
    // Sends through the adapter; on failure copies its error state.
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);

private:
    // The handshake text of m_connection_info; false with code failed when it
    // cannot be built (a path that cannot be made canonical, a refused value).
    bool build_connection_string(std::string& text);
    // True, with the error set, once stop_waiting has been called: the set-up
    // sends nothing more.
    bool stopping();
    void send_disconnect(const std::string& client_uid) const;

    ClientConnectionState& m_state;
    ErrorState m_error_state;
    mutable RequestBrokerAdapter m_adapter;
    std::string m_server_address;
    std::uint32_t m_request_timeout_ms{0};
    // Written by the worker during a set-up, copied by the getters on any
    // thread: m_details_mutex guards the three.
    mutable std::mutex m_details_mutex;
    ConfigDetails m_config_details;
    ipc_tools::ConnectedInfo m_connected_info;
    std::string m_alignment_file_header;
    ipc_tools::ConnectionInfo m_connection_info;
    std::uint32_t m_file_load_timeout_s{0};
    std::shared_ptr<LoadWait> m_load_wait;
    std::atomic<bool> m_stopping{false};
};

// The error of a load refused with INVALID_ALIGNER_OPTIONS or REQUEST_FAILED;
// the message is the server's text.
ErrorState create_load_request_error_state(ipc_tools::MessageType request, ipc_tools::MessageType reply,
                                           const std::string& text);
// The error of a refused CONNECT, quoting what info asked for.
ErrorState create_connect_error_state(ipc_tools::MessageType reply, ipc_tools::ConnectionInfo& info);
// Sets info.devices to the distinct device names of the server's state report,
// sorted and joined by "|"; empty when the text holds none or does not parse.
void add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& state);
// The "ServerInformation" member of a state report as compact JSON; false when
// the text does not parse, has no such member, or nests it deeper than
// MAX_JSON_WRITE_DEPTH (trellum/json_depth.h).
bool parse_info_from_full_server_state(const std::string& state, std::string& out);

}  // namespace trellum
