/*
 * Checks the connection state object: the texts of its enums, the table of legal status changes,
 * and how a registered handler is told of them. A status change is made on the calling thread,
 * while the handler gets the previous status and a snapshot later on a notifier thread. Destroying
 * the state delivers the reports still queued, so many tests put it in an inner scope and look at
 * the results after that scope ends. Illegal changes are contract violations, which end the
 * process or, under the fixture's policy, throw.
 */
#include "trellum/client_connection_state.h"

#include "common/contract.h"
#include "common/flag.h"
#include "common/logger_utils.h"
#include "tests/common/logging_capture.h"

#include <gtest/gtest.h>

#include <gsl/util>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using trellum::ClientConnectionState;
using trellum::ClientConnectionStateSnapshot;
using trellum::ClientQueueReadsResult;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum::ErrorState;

// The transition test pairs this list with itself, 8 x 8 = 64 combinations, so a status left out
// here would go untested.
const std::vector<ClientStatus> ALL_STATUSES = {
    ClientStatus::disconnected,     ClientStatus::preparing_connection, ClientStatus::loading_config,
    ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file, ClientStatus::connecting,
    ClientStatus::connected,        ClientStatus::error,
};

// Makes a value that has no enumerator, to reach the branch where a text lookup has to refuse.
template <typename Enum>
Enum out_of_table(int value) {
    return static_cast<Enum>(value);
}

TEST(ConnectionTextsTest, EveryValueHasItsTextAndOthersThrow) {
    const std::vector<std::string> status_texts = {"disconnected",     "preparing_connection",
                                                   "loading_config",   "loading_alignment_index",
                                                   "loading_bed_file", "connecting",
                                                   "connected",        "error"};
    // The loops cast the index to the enum, so they fix the numeric values as well as the texts.
    // Inserting an enumerator in the middle or reordering them fails here.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(trellum::to_string(static_cast<ClientStatus>(i)), status_texts[i]);
    }
    const std::vector<std::string> error_texts = {
        "no_error",          "bad_request",          "bad_reply",
        "timed_out",         "invalid_response",     "basecall_config_unavailable",
        "barcode_kit_unavailable", "align_index_unavailable", "bed_file_unavailable",
        "invalid_aligner_options", "file_load_timeout", "failed"};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(trellum::to_string(static_cast<ConnectionError>(i)), error_texts[i]);
    }
    const std::vector<std::string> result_texts = {"success", "not_accepting_reads", "queue_full"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(trellum::to_string(static_cast<ClientQueueReadsResult>(i)), result_texts[i]);
    }

    struct Refusal {
        std::function<void()> call;
        std::string text;
    };
    // The values 8, 12 and 3 are the first ones past the end of their tables, and -1 lies just
    // below the start, so both bounds of the status lookup are tried.
    const std::vector<Refusal> refusals = {
        {[] { trellum::to_string(out_of_table<ClientStatus>(8)); }, "unrecognised ClientStatus value"},
        {[] { trellum::to_string(out_of_table<ClientStatus>(-1)); }, "unrecognised ClientStatus value"},
        {[] { trellum::to_string(out_of_table<ConnectionError>(12)); }, "unrecognised ConnectionError value"},
        {[] { trellum::to_string(ErrorState{out_of_table<ConnectionError>(12), "x"}); },
         "unrecognised ConnectionError value"},
        {[] { trellum::to_string(out_of_table<ClientQueueReadsResult>(3)); }, "unrecognised PassReadResult"},
        {[] { trellum::transition_description(ClientStatus::error, out_of_table<ClientStatus>(9)); },
         "unrecognised ClientStatus value"},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            refusals[i].call();
            // Reached when the call returned normally. Without it a lookup that accepts the value
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), refusals[i].text);
        }
    }
}

TEST(ConnectionTextsTest, ErrorStateAndTransitionTexts) {
    EXPECT_EQ(trellum::to_string(ErrorState{ConnectionError::timed_out, "no reply"}), "[timed_out] no reply");
    // The space after the bracket is written even when the message is empty.
    EXPECT_EQ(trellum::to_string(ErrorState{}), "[no_error] ");
    EXPECT_EQ(trellum::transition_description(ClientStatus::disconnected, ClientStatus::connected),
              "State transition 'disconnected' to 'connected'");

    std::ostringstream stream;
    stream << ClientStatus::loading_bed_file << '|' << ConnectionError::failed << '|'
           << ClientQueueReadsResult::queue_full << '|' << ErrorState{ConnectionError::bad_reply, "m"};
    EXPECT_EQ(stream.str(), "loading_bed_file|failed|queue_full|[bad_reply] m");

    // An unknown code throws with the bracket already written; the other kinds
    // write nothing before they throw.
    std::ostringstream partial;
    const ErrorState unknown{out_of_table<ConnectionError>(40), "m"};
    EXPECT_THROW(partial << unknown, std::runtime_error);
    EXPECT_EQ(partial.str(), "[");
    std::ostringstream untouched;
    EXPECT_THROW(untouched << out_of_table<ClientStatus>(8), std::runtime_error);
    EXPECT_THROW(untouched << out_of_table<ClientQueueReadsResult>(5), std::runtime_error);
    EXPECT_EQ(untouched.str(), "");
}

// Moves a new state object along legal changes to the given status.
void drive_to(ClientConnectionState& state, ClientStatus target) {
    // The state object starts out disconnected, so there is nothing to do.
    if (target == ClientStatus::disconnected) {
        return;
    }
    state.set_status(ClientStatus::preparing_connection);
    // Error lies off the straight path and can be entered from preparing_connection, so it is
    // reached by the shortest legal way. It needs set_error(), because set_status() refuses that
    // status.
    if (target == ClientStatus::error) {
        state.set_error({ConnectionError::failed, "driven"});
        return;
    }
    for (auto step : {ClientStatus::loading_config, ClientStatus::loading_alignment_index,
                      ClientStatus::loading_bed_file, ClientStatus::connecting, ClientStatus::connected}) {
        // The check comes before the step. For loading_config the first pass moves there and the
        // second returns; for preparing_connection the first pass returns at once. Connected is
        // the last step, so the loop simply runs out.
        if (state.get_status() == target) {
            return;
        }
        state.set_status(step);
    }
}

// Turns contract violations into exceptions for the length of a test, so that illegal changes can
// be tried in a loop within one process. The old policy is put back afterwards, since the death
// tests, which do not use this fixture, need a violation to end the process.
class ContractsThrow : public ::testing::Test {
protected:
    ContractsThrow()
            : m_previous(common::contract::set_contract_violation_policy(
                      common::contract::ContractViolationPolicy::throw_exception)) {}
    ~ContractsThrow() override { common::contract::set_contract_violation_policy(m_previous); }

private:
    common::contract::ContractViolationPolicy m_previous;
};

using ClientConnectionStateTransitionTest = ContractsThrow;

// Every (from, to) pair: the allowed ones succeed and are reported, the others
// fail the transition check and change nothing.
TEST_F(ClientConnectionStateTransitionTest, TheTableIsTheWholeDefinitionOfLegalChanges) {
    // Written out here on purpose, independent of the table under test. Forward moves go one step
    // at a time. The six statuses from preparing_connection to connected may also go to
    // preparing_connection, disconnected or error. Error leads to disconnected alone, and
    // disconnected to preparing_connection alone, so preparing_connection is the one status that
    // may follow itself.
    const std::map<ClientStatus, std::set<ClientStatus>> expected = {
        {ClientStatus::disconnected, {ClientStatus::preparing_connection}},
        {ClientStatus::preparing_connection,
         {ClientStatus::loading_config, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::loading_config,
         {ClientStatus::loading_alignment_index, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::loading_alignment_index,
         {ClientStatus::loading_bed_file, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::loading_bed_file,
         {ClientStatus::connecting, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::connecting,
         {ClientStatus::connected, ClientStatus::preparing_connection, ClientStatus::disconnected,
          ClientStatus::error}},
        {ClientStatus::connected,
         {ClientStatus::preparing_connection, ClientStatus::disconnected, ClientStatus::error}},
        {ClientStatus::error, {ClientStatus::disconnected}},
    };
    // Comparing the tables is not enough, as the state object could ignore its own; the loops
    // below therefore try every pair on a real object.
    EXPECT_EQ(trellum::state_machine, expected);

    for (auto from : ALL_STATUSES) {
        for (auto to : ALL_STATUSES) {
            SCOPED_TRACE(trellum::transition_description(from, to));
            const bool allowed = expected.at(from).count(to) == 1;
            // Declared outside the inner scope because reports may still arrive while the state is
            // being destroyed, and the result is read after that.
            std::vector<ClientStatus> reported;
            {
                ClientConnectionState state;
                drive_to(state, from);
                ASSERT_EQ(state.get_status(), from);
                std::mutex mutex;
                // Registered after drive_to(), so the steps that led to `from` are not reported
                // and a legal change gives exactly one report.
                state.register_change_handler(
                    [&](ClientStatus previous, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                        std::lock_guard<std::mutex> lock(mutex);
                        reported.push_back(previous);
                        reported.push_back(snapshot->get_status());
                    });
                const ErrorState before = state.get_error_state();
                // Error is entered through set_error() and the other statuses through
                // set_status(). Using set_status() for error would fail its own check and would
                // not test the table.
                auto change = [&] {
                    if (to == ClientStatus::error) {
                        state.set_error({ConnectionError::bad_reply, "refused"});
                    } else {
                        state.set_status(to);
                    }
                };
                if (allowed) {
                    change();
                    EXPECT_EQ(state.get_status(), to);
                } else {
                    // The throwing policy of the fixture lets the test go on after the violation
                    // and confirm that the status and error code are still the old ones.
                    EXPECT_ANY_THROW(change());
                    EXPECT_EQ(state.get_status(), from);
                    EXPECT_EQ(state.get_error_state().code, before.code);
                }
            }  // destruction delivers what was queued
            // A report adds two entries, the previous status and the one in the snapshot, so one
            // legal change gives {from, to} and a refused one gives nothing.
            const std::vector<ClientStatus> expected_reports =
                    allowed ? std::vector<ClientStatus>{from, to} : std::vector<ClientStatus>{};
            EXPECT_EQ(reported, expected_reports);
        }
    }
}

TEST(ClientConnectionStateDeathTest, ContractChecksEndTheProcessWithTheirTexts) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // EXPECT_DEATH runs the block in a child process and matches the pattern against what that
    // process writes to stderr. The middle part, (.|\n)*, lets the description and the failed
    // condition stand on different lines.
    EXPECT_DEATH(
        {
            ClientConnectionState state;
            state.set_status(ClientStatus::loading_config);
        },
        "State transition 'disconnected' to 'loading_config'(.|\n)*state_machine\\[m_status\\]\\.count\\(next_status\\) "
        "> 0");
    // Going from disconnected to error is illegal by the table too, but the expected text is the
    // one about using the wrong method.
    EXPECT_DEATH(
        {
            ClientConnectionState state;
            state.set_status(ClientStatus::error);
        },
        "set_status cannot be used to set an error state");
    // The state is disconnected, so the condition of set_status_if() holds and the refusal can
    // come from the target status alone.
    EXPECT_DEATH(
        {
            ClientConnectionState state;
            state.set_status_if(ClientStatus::disconnected, ClientStatus::error);
        },
        "set_status_if cannot be used to set an error state");
    EXPECT_DEATH(
        {
            ClientConnectionState state;
            state.register_change_handler([](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {});
            state.register_change_handler([](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {});
        },
        "A connection state change handler may only be registered once.");
    // Errors are bound by the table as well: a state that has not begun to connect cannot go to
    // error.
    EXPECT_DEATH(
        {
            ClientConnectionState state;
            state.set_error({ConnectionError::failed, "x"});
        },
        "State transition 'disconnected' to 'error'");
}

// What a handler saw, in order.
struct Seen {
    ClientStatus previous;
    ClientStatus status;
    ErrorState error;
};

// Collects reports from a handler that runs on another thread, which is why both sides take the
// mutex. The handler keeps a pointer to the recorder, so the recorder must outlive the state it is
// registered with.
class Recorder {
public:
    ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus previous, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({previous, snapshot->get_status(), snapshot->get_error_state()});
        };
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so the caller can go through it while further
        // reports come in.
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

void expect_seen(const std::vector<Seen>& actual, const std::vector<Seen>& expected) {
    // A fatal assertion leaves just this function, which is enough to keep the loop below from
    // indexing past the end of a shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].previous, expected[i].previous);
        EXPECT_EQ(actual[i].status, expected[i].status);
        EXPECT_EQ(actual[i].error.code, expected[i].error.code);
        EXPECT_EQ(actual[i].error.message, expected[i].error.message);
    }
}

TEST(ClientConnectionStateTest, HandlerSeesEveryLaterChangeInOrderWithPreviousAndSnapshot) {
    // Declared before the inner scope so that it is still there when the state's destruction
    // delivers the last reports.
    Recorder recorder;
    {
        ClientConnectionState state;
        state.set_status(ClientStatus::preparing_connection);  // before registration: never reported
        state.register_change_handler(recorder.handler());
        // Setting preparing_connection again is a legal change to the same status, and it is
        // reported like any other.
        state.set_status(ClientStatus::preparing_connection);
        state.set_status(ClientStatus::loading_config);
        state.set_status(ClientStatus::loading_alignment_index);
        state.set_status(ClientStatus::loading_bed_file);
        state.set_status(ClientStatus::connecting);
        state.set_status(ClientStatus::connected);

        // Refused while connected: nothing changes, nothing is reported.
        EXPECT_FALSE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
        EXPECT_EQ(state.get_status(), ClientStatus::connected);

        state.set_error({ConnectionError::bad_reply, "garbled"});
        EXPECT_EQ(state.get_status(), ClientStatus::error);
        EXPECT_EQ(state.get_error_state().code, ConnectionError::bad_reply);
        EXPECT_EQ(state.get_error_state().message, "garbled");
        // Taken while the error is set, to be compared after the error has been cleared.
        const auto snapshot = state.create_snapshot();

        // The condition holds now. Leaving the error status also resets the stored code and
        // message, so no stale error stays with a disconnected state.
        EXPECT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
        EXPECT_EQ(state.get_error_state().code, ConnectionError::no_error);
        EXPECT_EQ(state.get_error_state().message, "");

        // A snapshot never changes afterwards.
        EXPECT_EQ(snapshot->get_status(), ClientStatus::error);
        EXPECT_EQ(snapshot->get_error_state().message, "garbled");
    }
    const ErrorState none;
    // Eight reports follow the registration: six from set_status(), one from set_error() and one
    // from the successful set_status_if(). The error appears in a single entry and is not wiped by
    // the later reset, because each report carries its own snapshot.
    expect_seen(recorder.seen(),
                {
                    {ClientStatus::preparing_connection, ClientStatus::preparing_connection, none},
                    {ClientStatus::preparing_connection, ClientStatus::loading_config, none},
                    {ClientStatus::loading_config, ClientStatus::loading_alignment_index, none},
                    {ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file, none},
                    {ClientStatus::loading_bed_file, ClientStatus::connecting, none},
                    {ClientStatus::connecting, ClientStatus::connected, none},
                    {ClientStatus::connected, ClientStatus::error, {ConnectionError::bad_reply, "garbled"}},
                    {ClientStatus::error, ClientStatus::disconnected, none},
                });
}

TEST(ClientConnectionStateTest, HandlerMayCallBackIntoTheState) {
    // Filled by the handler and read after the inner scope, when the state is gone and no further
    // report can come.
    std::vector<ClientStatus> read_back;
    {
        ClientConnectionState state;
        state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
            // May already show a later status than the snapshot; it must not deadlock.
            read_back.push_back(state.get_status());
            read_back.push_back(state.create_snapshot()->get_status());
        });
        state.set_status(ClientStatus::preparing_connection);
    }
    // One change was made and the handler adds two entries per call, so 2 means that it ran once
    // and that both calls into the state returned.
    ASSERT_EQ(read_back.size(), 2u);
    EXPECT_EQ(read_back[0], ClientStatus::preparing_connection);
}

TEST(ClientConnectionStateTest, ThrowingHandlerIsLoggedOnceAndLaterChangesAreNotReported) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    logging_test::CapturedRecords captured;
    int calls = 0;
    {
        ClientConnectionState state;
        mirel::utils::concurrency::Flag thrown;
        state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
            ++calls;
            // Runs while the exception unwinds the handler, so the waiting test is released even
            // though the handler does not return normally.
            auto release = gsl::finally([&thrown] { thrown.count_down(); });
            throw std::runtime_error("handler broke");
        });
        state.set_status(ClientStatus::preparing_connection);
        // Waits until the handler has thrown, so that the two changes below are made after the
        // failure and not queued ahead of it.
        thrown.wait();
        state.set_status(ClientStatus::loading_config);
        state.set_error({ConnectionError::timed_out, "late"});
        // Just the reporting stops. The state itself goes on accepting changes and keeps the new
        // error for later snapshots.
        EXPECT_EQ(state.get_status(), ClientStatus::error);
        EXPECT_EQ(state.create_snapshot()->get_error_state().message, "late");
    }  // must not hang
    // Three changes were made, but the handler ran for the first one alone.
    EXPECT_EQ(calls, 1);
    std::vector<std::string> errors;
    for (const auto& record : captured.records()) {
        // Other channels may have records of their own, so the errors are filtered out and
        // compared as a whole list, which also fails if the message was logged twice.
        if (record.channel == "error") {
            errors.push_back(record.message);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"Exception thrown in external client state change handler: handler broke"});
}

// A handler that drops the last owner of its state object destroys the object
// on the notifier thread: that must neither join the thread from itself nor
// touch the object afterwards.
TEST(ClientConnectionStateTest, HandlerMayDropTheLastOwnerOfTheState) {
    // Place where the test leaves the last owner for the handler to pick up; the mutex guards the
    // hand-over between the two threads.
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<ClientConnectionState> owner;
    };
    // The slot and both flags are held by shared pointers copied into the handler. Destroying the
    // state destroys those copies, while the test's own copies keep the objects alive for the
    // waits and checks that follow.
    auto slot = std::make_shared<Slot>();
    auto dropped = std::make_shared<mirel::utils::concurrency::Flag>();
    auto handed_over = std::make_shared<mirel::utils::concurrency::Flag>();
    auto state = std::make_shared<ClientConnectionState>();
    state->register_change_handler(
        [slot, dropped, handed_over](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
            // As an engine client would, the owner lets go only once nothing
            // else uses the state (set_status has returned).
            handed_over->wait();
            std::shared_ptr<ClientConnectionState> last;
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                // Moves the owner out under the lock but lets it go after the lock is released, so
                // the state is not destroyed while the mutex is held. The move also leaves the
                // slot empty, which the last check relies on.
                last = std::move(slot->owner);
            }
            // Copied out first: resetting below destroys this handler's captures.
            auto release = gsl::finally([flag = dropped] { flag->count_down(); });
            last.reset();  // destroys the state, its handler included, on this thread
        });
    // Queues the report that starts the handler. The handler then waits, so it cannot find the
    // slot empty before the owner has been put there.
    state->set_status(ClientStatus::preparing_connection);
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // Moved, not copied: if the test kept a reference, the handler's reset would not destroy
        // the state and the case would not be tested.
        slot->owner = std::move(state);
    }
    handed_over->count_down();
    // Returns once the handler is leaving, which is after its reset has run, because the release
    // object is destroyed at the end of the handler's body.
    dropped->wait();
    std::lock_guard<std::mutex> lock(slot->mutex);
    EXPECT_EQ(slot->owner, nullptr);
}

}  // namespace
