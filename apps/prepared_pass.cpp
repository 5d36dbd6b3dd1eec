/*
 * Splits passing reads into a slow preparation and a quick hand-over, with the state between them
 * held in State. prepare or prepare_again must succeed before commit; when commit gives no value,
 * the connection has changed and prepare_again rebuilds the messages from the held reads.
 */
#include "apps/prepared_pass.h"

#include "apps/trellum.h"
#include "apps/trellum_impl.h"
#include "common/contract.h"
#include "trellum/client.h"

#include <utility>

namespace apps {

struct PreparedPass::State {
    // Not owned: the client must outlive a later prepare_again, which works through this pointer.
    // commit uses the shared engine instead.
    TrellumImpl* impl = nullptr;
    bool alone = false;
    std::shared_ptr<trellum::Client> engine;
    trellum::PreparedReads prepared;
};

PreparedPass::PreparedPass() = default;

PreparedPass::~PreparedPass() = default;

PassReadResult PreparedPass::prepare(Trellum& client, interfaces::ReadList& reads, bool alone) {
    m_state = std::make_unique<State>();
    m_state->impl = client.m_impl.get();
    m_state->alone = alone;
    return m_state->impl->prepare_reads(reads, alone, m_state->engine, m_state->prepared);
}

std::optional<PassReadResult> PreparedPass::commit() {
    CONTRACT_EXPECTS(m_state != nullptr && m_state->engine != nullptr && m_state->prepared.buffer != nullptr,
                     "commit needs reads that prepare accepted");
    auto trace = TrellumImpl::open_hftrace(m_state->alone ? "pass_read" : "pass_reads");
    const auto result = TrellumImpl::commit_reads(*m_state->engine, m_state->prepared);
    if (result) {
        TrellumImpl::trace_pass_result(m_state->alone ? "pass_read" : "pass_reads", *result);
    }
    return result;
}

PassReadResult PreparedPass::prepare_again() {
    CONTRACT_EXPECTS(m_state != nullptr, "prepare_again needs an earlier prepare");
    interfaces::ReadList list;
    // The reads go back into a list first, because the buffer built for the earlier connection is
    // dropped below.
    m_state->prepared.intake.give_back(list);
    State& state = *m_state;
    state.engine.reset();
    state.prepared.buffer.reset();
    const auto result = state.impl->prepare_reads(list, state.alone, state.engine, state.prepared);
    // A read refused now is dropped with this object, as the caller's pass
    // answers for it.
    return result;
}

}  // namespace apps
