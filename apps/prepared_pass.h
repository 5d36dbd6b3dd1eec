#pragma once

// apps::PreparedPass: pass_read and pass_reads in two steps, for the Python
// module, which builds a pass's messages without the interpreter lock and
// then, after a look for signals, hands the reads over with the lock held.
// Not installed: calling programs use apps::Trellum's passes.

#include "apps/export.h"
#include "apps/results.h"
#include "interfaces/read_holder.h"

#include <memory>
#include <optional>

namespace apps {

class Trellum;

class TRELLUM_EXPORT PreparedPass {
public:
    PreparedPass();
    // Drops the reads still held.
    ~PreparedPass();
    PreparedPass(const PreparedPass&) = delete;
    PreparedPass& operator=(const PreparedPass&) = delete;

    // The costly part of client.pass_reads(reads) (with `alone`, of pass_read
    // for each read: messages of its own), without handing anything over:
    // validates and stamps the reads and builds their messages for the
    // client's connection now. success when they are ready to commit
    // (held here, `reads` left empty); otherwise the answer the pass would
    // give (bad_read, not_accepting_reads) and `reads` holds them again, in
    // order. Reads held from an earlier prepare are dropped first.
    PassReadResult prepare(Trellum& client, interfaces::ReadList& reads, bool alone);
    // Hands the prepared reads over without waiting for room, checking and
    // filing each (a fraction of a microsecond a read: milliseconds for tens
    // of thousands): success (taken),
    // queue_full, not_accepting_reads, or bad_read for a tag already in
    // flight (logged); nothing when the connection changed since they were
    // prepared (prepare_again). The reads stay here on every answer but
    // success. Contract: prepare answered success.
    std::optional<PassReadResult> commit();
    // prepare for the reads held, for the connection as it is now.
    PassReadResult prepare_again();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace apps
