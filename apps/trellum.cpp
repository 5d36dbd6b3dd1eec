/*
 * Puts a thin shell around TrellumImpl: the instance methods forward to m_impl, which holds the
 * settings, the engine client and the locks, so programs that include the header need none of
 * those types. Settings go in first, connect hands them to a new engine client, reads are passed
 * and collected through it, and finish or disconnect ends it. Reads cross the boundary as the
 * ReadHolder inside each Read. The version getters are static and need no connection.
 */
#include "apps/trellum.h"

#include "apps/build_version.h"
#include "apps/trellum_impl.h"
#include "common/logger_utils.h"
#include "common/trace.h"
#include "data_library/data_wrappers/data_wrappers_version.h"

#include <exception>
#include <utility>

namespace apps {

namespace {
// Written here rather than read from the messaging layer: the getter reports
// the version this interface was built for.
constexpr std::int32_t PROTOCOL_VERSION_MAJOR = 23;
constexpr std::int32_t PROTOCOL_VERSION_MINOR = 0;
constexpr std::int32_t PROTOCOL_VERSION_PATCH = 0;

// The comment on get_api_version in trellum.h states these numbers too, so change both together.
constexpr std::int32_t API_VERSION_MAJOR = 9;
constexpr std::int32_t API_VERSION_MINOR = 2;
constexpr std::int32_t API_VERSION_PATCH = 0;
}  // namespace

Trellum::Trellum(std::string address, std::string config, std::string trace_folder, bool warn_on_bad_read) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // Must come before the implementation is made, because its constructor already opens a trace
    // and writes the address to it. An empty folder leaves the tracing context as it is.
    if (!trace_folder.empty()) {
        common::diagnostics::tracing::context().using_trace_output_folder(std::move(trace_folder));
    }
    m_impl = std::make_unique<TrellumImpl>(std::move(address), std::move(config), warn_on_bad_read);
}

// The implementation stays reachable until close has returned: a handler
// called during it may call back in.
Trellum::~Trellum() {
    if (m_impl) {
        m_impl->close();
    }
}

Result Trellum::set_params(const quarl::data_wrappers::v2::Metadata& params) {
    return m_impl->set_params(params);
}

Result Trellum::set_priority(Read::Priority priority) {
    return m_impl->set_priority(priority);
}

Result Trellum::set_callback_function(ThreadStartCallback callback) {
    return m_impl->set_callback_function(callback);
}

Result Trellum::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(std::move(handler));
}

Result Trellum::connect() {
    return m_impl->connect();
}

ConnectionStatus Trellum::get_status() const {
    return m_impl->get_status();
}

std::string Trellum::get_error_message() const {
    return m_impl->get_error_message();
}

const std::string& Trellum::get_address() const {
    return m_impl->get_address();
}

// Inserts config_name, model_version_id and duplex into the caller's map; with no engine client
// the map stays untouched.
Result Trellum::get_basecalling_config(quarl::data_wrappers::v2::Metadata& config) {
    return m_impl->get_basecalling_config(config);
}

Result Trellum::get_connected_server_info(ConnectedServerInfo& info) {
    return m_impl->get_connected_server_info(info);
}

Result Trellum::get_alignment_sam_header(std::string& header) {
    return m_impl->get_alignment_sam_header(header);
}

std::string Trellum::get_internal_state() const {
    return m_impl->get_internal_state();
}

bool Trellum::validate_read(const Read& read, std::string& reason) const {
    return m_impl->validate_read(read.get_readholder(), reason);
}

PassReadResult Trellum::pass_read(Read& read, std::uint32_t wait_ms) {
    auto trace = TrellumImpl::open_hftrace("pass_read");
    const PassReadResult result = m_impl->pass_read(read.get_readholder(), wait_ms);
    TrellumImpl::trace_pass_result("pass_read", result);
    return result;
}

PassReadResult Trellum::pass_reads(std::vector<Read>& reads, std::uint32_t wait_ms) {
    auto trace = TrellumImpl::open_hftrace("pass_reads");
    interfaces::ReadList list;
    for (Read& read : reads) {
        list.push_back(std::move(read.get_readholder()));
    }
    reads.clear();
    // Whatever happens, the reads the engine did not take go back to the
    // caller in their order.
    const auto give_back = [&reads, &list] {
        for (auto& holder : list) {
            reads.emplace_back();
            reads.back().set_readholder(std::move(holder));
        }
        list.clear();
    };
    PassReadResult result;
    try {
        // Reads are validated and stamped one by one until the first bad one. If the second of
        // three is invalid, all three come back, but the first already carries its strand_id,
        // duration and priority.
        result = m_impl->pass_reads(list, wait_ms);
    } catch (...) {
        give_back();
        throw;
    }
    TrellumImpl::trace_pass_result("pass_reads", result);
    give_back();
    return result;
}

// Reads are grouped through an unordered map, so the order of the groups is unspecified, while
// reads within a group keep theirs. Tags 7, 3, 7 give two inner vectors, one of them holding both
// reads of tag 7.
void Trellum::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    m_impl->get_completed_reads(reads);
}

std::uint64_t Trellum::num_completed_reads() const {
    return m_impl->num_completed_reads();
}

std::uint64_t Trellum::num_buffered_samples() const {
    return m_impl->num_buffered_samples();
}

void Trellum::no_more_data() {
    m_impl->no_more_data();
}

// When the wait falls short, the status afterwards decides the answer: disconnected gives
// not_ready, any other gives failed.
Result Trellum::finish(std::uint64_t timeout_s) {
    return m_impl->finish(timeout_s);
}

Result Trellum::disconnect() {
    return m_impl->disconnect();
}

VersionTag Trellum::get_software_version() {
    VersionTag version(RELEASE_VERSION_MAJOR, RELEASE_VERSION_MINOR, RELEASE_VERSION_PATCH);
    version.text = application_version_string(false);
    return version;
}

VersionTag Trellum::get_protocol_version() {
    return VersionTag(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
}

VersionTag Trellum::get_api_version() {
    return VersionTag(API_VERSION_MAJOR, API_VERSION_MINOR, API_VERSION_PATCH);
}

// These numbers come from the data wrappers' own header and follow it, unlike the protocol and
// interface numbers, which are edited above.
VersionTag Trellum::get_data_wrappers_version() {
    namespace dw = quarl::data_wrappers::v2;
    return VersionTag(dw::DATA_WRAPPERS_VERSION_MAJOR, dw::DATA_WRAPPERS_VERSION_MINOR, dw::DATA_WRAPPERS_VERSION_PATCH);
}

}  // namespace apps
