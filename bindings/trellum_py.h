#pragma once

// apps::TrellumPy: the native object behind the Python class Trellum. It owns
// one to a hundred clients of one server and configuration: reads go to the
// clients in turn, control calls go to every client and their results are
// combined, queries are answered by the first client. The interpreter lock is
// released around every call into libtrellum that can wait.

#include "apps/results.h"
#include "apps/trellum.h"
#include "bindings/lifecycle.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace apps {

class TrellumPy final : public lifecycle::Stoppable {
public:
    // num_threads clients; std::runtime_error outside 1 to 100.
    TrellumPy(const std::string& address, const std::string& config, int num_threads);
    // With the interpreter lock held: ends every connection, side by side,
    // then deletes the clients in order, first to last. In a forked child an
    // object made by the parent lets its clients go (leaks them) untouched:
    // their connections, sockets and threads belong to the parent.
    ~TrellumPy();
    TrellumPy(const TrellumPy&) = delete;
    TrellumPy& operator=(const TrellumPy&) = delete;

    // already_connected while any client is not disconnected; failed for a
    // key or value that is not accepted (nothing applied then; each refusal
    // is named in a RuntimeWarning) or when a client throws; otherwise the
    // first refusal of a client, or success.
    Result set_params(const pybind11::dict& params);
    // error while any client is in its error state, else the first client's status.
    ConnectionStatus get_status() const;
    std::string get_address() const;
    // The error messages of the clients in error, one per line.
    std::string get_error_message() const;
    std::string get_internal_state() const;
    // One line per client: Trellum(status=<status>[, <error message>]).
    std::string repr() const;

    // failed while any client is in its error state, already_connected while
    // any is not disconnected. Otherwise connects every client in order; at the
    // first failure the clients connected before it are disconnected again and
    // that failure returned. The calls below that wait raise the error of a
    // signal handler (KeyboardInterrupt) as soon as it runs; connect and
    // finish then leave every client disconnected, pass_read and pass_reads
    // leave the reads with the caller (but for a signal from outside the
    // process that arrives during the hand-over itself: the reads are passed,
    // and the error is raised as the call returns).
    Result connect();
    // std::runtime_error for a negative time-out. The clients finish side by
    // side, within one time-out; the worst of their results (failed,
    // not_ready, no_connection, success).
    Result finish(int timeout_s);
    // Ends every client's connection, side by side; success when any client
    // had a connection or an error to end, else no_connection.
    Result disconnect();

    // bad_read for a read dict that is not acceptable; std::invalid_argument
    // for a negative wait. Otherwise the next client in turn takes the read.
    PassReadResult pass_read(const pybind11::dict& read, int wait_ms);
    // All the reads to the next client in turn, or bad_read (none passed)
    // when any item is not an acceptable read. The items are those the list
    // held when the call began, whatever converting them changes.
    PassReadResult pass_reads(const pybind11::list& reads, int wait_ms);
    // One list of read dicts per finished read, from every client. A read that
    // cannot be converted in full is still returned, with what could be
    // converted, and the failure is reported as a RuntimeWarning. A signal
    // handler that raises during the call (KeyboardInterrupt) raises from it,
    // and the reads it took come first from the next call, on any thread.
    pybind11::list get_completed_reads();

    pybind11::tuple get_basecalling_config();
    pybind11::tuple get_alignment_sam_header();

    static pybind11::tuple get_barcode_kits(const std::string& address, std::uint32_t timeout_ms);
    static pybind11::tuple get_server_stats(const std::string& address, std::uint32_t timeout_ms);
    static pybind11::tuple get_server_information(const std::string& address, std::uint32_t timeout_ms);
    static pybind11::tuple get_server_internal_state(const std::string& address, std::uint32_t timeout_ms);
    static pybind11::tuple get_software_version();
    static pybind11::tuple get_protocol_version();

    // Disconnects every client, side by side, whatever each answers.
    void disconnect_all() noexcept override;

    // In a forked child, an object the parent made: every method but repr
    // raises RuntimeError, and deleting it ends nothing.
    bool orphaned() const;

private:
    // std::runtime_error when orphaned.
    void ensure_owned() const;
    Trellum& take_next_client();
    // get_completed_reads but for its last look for signals.
    pybind11::list take_completed_reads();
    // The wait of a pass_read or pass_reads in ms, with 0 read as the
    // pass_read_timeout parameter.
    std::uint32_t effective_wait(int wait_ms) const;

    // The process that made the clients.
    lifecycle::ProcessToken m_made_in;
    std::vector<std::unique_ptr<Trellum>> clients;
    std::uint64_t next_client = 0;
    // The clients' pass_read_timeout parameter, in ms, as last set.
    std::uint32_t m_pass_read_timeout = 0;
    // Converted reads whose delivery a raised warning interrupted; returned
    // first by the next get_completed_reads, so that none is lost.
    pybind11::list undelivered;
    // Finished reads taken from the clients whose conversion an exception
    // interrupted; converted first by the next get_completed_reads.
    std::vector<std::vector<Read>> m_unconverted;
};

}  // namespace apps
