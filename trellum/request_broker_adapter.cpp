/*
 * Runs the request broker's calls behind one guard and turns the exceptions it lists into a false
 * result plus a stored outcome. The public operations hand invoke() a lambda, which clears the
 * previous outcome, runs the broker call and records how it ended. stop() only sets an atomic
 * flag; the broker sees it through the check passed along with a call.
 */
#include "trellum/request_broker_adapter.h"

#include <zmq.hpp>

#include <system_error>
#include <utility>

namespace trellum {

// The check captures this, which stays valid because the class can be neither copied nor moved.
RequestBrokerAdapter::RequestBrokerAdapter() : m_stop_check([this] { return m_stop.load(); }) {
    create_trace("RequestBrokerAdapter");
}

// Nothing here sets the flag back, so a stopped adapter stays stopped.
void RequestBrokerAdapter::stop() { m_stop = true; }

template <typename Callable>
bool RequestBrokerAdapter::invoke(Callable&& callable) {
    // Both results are cleared first, so a success or an exception not caught below leaves no
    // stale failure behind.
    m_error_state = ErrorState{};
    m_last_call_stopped = false;
    try {
        callable();
        return true;
    } catch (const ipc_tools::Stopped& e) {
        // The caller asked for the end: no failure of the server.
        m_last_call_stopped = true;
        write_hftrace("invoke", [&e] { return std::string(e.what()); });
        return false;
    } catch (const ipc_tools::BadReply& e) {
        m_error_state = {ConnectionError::bad_reply, e.what()};
    } catch (const ipc_tools::BadRequest& e) {
        m_error_state = {ConnectionError::bad_request, e.what()};
    } catch (const ipc_tools::TimeoutError& e) {
        m_error_state = {ConnectionError::timed_out, e.what()};
    } catch (const ipc_tools::InvalidResponse& e) {
        m_error_state = {ConnectionError::invalid_response, e.what()};
    } catch (const std::system_error& e) {
        // Category and number are kept beside the text: code 111 of the system category gives
        // "std::system_error[system:111] : " and then what().
        m_error_state = {ConnectionError::failed, "std::system_error[" + std::string(e.code().category().name()) +
                                                          ":" + std::to_string(e.code().value()) + "] : " +
                                                          e.what()};
    } catch (const zmq::error_t& e) {
        m_error_state = {ConnectionError::failed, std::string("zmq::error_t : ") + e.what()};
    }
    write_hftrace("invoke", [this] { return to_string(m_error_state); });
    return false;
}

// For the tests' access to the guarded call.
template bool RequestBrokerAdapter::invoke<std::function<void()>&>(std::function<void()>&);

bool RequestBrokerAdapter::send_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    return invoke([this, &request, &reply] { m_broker.send_request(request, reply, m_stop_check); });
}

bool RequestBrokerAdapter::send_last_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    // No stop check is passed, which is what lets this request go out after stop().
    return invoke([this, &request, &reply] { m_broker.send_last_request(request, reply); });
}

bool RequestBrokerAdapter::ping_server_if_quiet(const std::string& client_id) {
    return invoke([this, client_id] { m_broker.ping_server_if_quiet(client_id, m_stop_check); });
}

bool RequestBrokerAdapter::prepare_connection(const std::string& server_address, std::uint32_t timeout_ms) {
    return invoke([this, server_address, timeout_ms] { m_broker.prepare_connection(server_address, timeout_ms, m_stop_check); });
}

}  // namespace trellum
