// Messages and message kinds: kind derivation, the simple-message builder,
// receiving frames, ownership and the verified access.

#include "ipc_tools/ipc_tools.h"
#include "common/logger_utils.h"

#include "tests/ipc_tools/wire_test_helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using namespace ipc_tools;
using wire_test::receive;

// Names the content table that holds a kind. The value none marks the two kinds, UNSET and
// INVALID_PROTOCOL, for which no frame can be built, so the table test checks only their text.
enum class Carrier { none, request, reply, block, batch, config, stats };

// One row ties three numberings together: value is the MessageType number, carrier_value is the
// type field inside the content. The two differ: HEARTBEAT_PING is kind 36 but request type 12,
// and HEARTBEAT_ECHO is kind 37 but reply type 13.
struct KindCase {
    int value;
    const char* name;
    Carrier carrier;
    // Has no effect for config, stats and none, since carrier_bytes passes it on only for the four
    // carriers that have a type field. Those rows hold 0.
    int carrier_value;
};

// The 44 kinds, their text forms and the content that carries each.
const KindCase KIND_CASES[] = {
        {0, "UNSET", Carrier::none, 0},
        {1, "INVALID_PROTOCOL", Carrier::none, 0},
        {2, "BAD_REQUEST", Carrier::reply, 10},
        {3, "CONNECT", Carrier::request, 0},
        {4, "CONNECTED", Carrier::reply, 0},
        {5, "INVALID_CONFIG", Carrier::reply, 3},
        {6, "INVALID_BARCODE_KIT", Carrier::reply, 4},
        {7, "INVALID_ALIGNER_OPTIONS", Carrier::reply, 18},
        {8, "INVALID_INDEX", Carrier::reply, 11},
        {9, "INVALID_BED", Carrier::reply, 12},
        {10, "DISCONNECT", Carrier::request, 1},
        {11, "DISCONNECTED", Carrier::reply, 1},
        {12, "TERMINATE", Carrier::request, 2},
        {13, "SHUTTING_DOWN", Carrier::reply, 2},
        {14, "GET_STATISTICS", Carrier::request, 3},
        {15, "RETURN_STATISTICS", Carrier::stats, 0},
        {16, "LOAD_CONFIG", Carrier::request, 4},
        {17, "GET_CONFIGS", Carrier::request, 5},
        {18, "RETURN_CONFIGS", Carrier::config, 0},
        {19, "LOAD_INDEX", Carrier::request, 8},
        {20, "GET_INDICES", Carrier::request, 9},
        {21, "LOAD_BED", Carrier::request, 10},
        {22, "PASS_FIRST_RAW_BLOCK", Carrier::block, 0},
        {23, "NOT_READY", Carrier::reply, 8},
        {24, "PASS_NEXT_RAW_BLOCK", Carrier::block, 1},
        {25, "PASS_READ_BATCH", Carrier::batch, 0},
        {26, "CLIENT_NOT_RECOGNISED", Carrier::reply, 5},
        {27, "RAW_BLOCK_ACCEPTED", Carrier::reply, 6},
        {28, "BATCH_ACCEPTED", Carrier::reply, 7},
        {29, "GET_FIRST_CALLED_BLOCK", Carrier::request, 6},
        {30, "RETURN_FIRST_CALLED_BLOCK", Carrier::block, 2},
        {31, "NONE_PENDING", Carrier::reply, 9},
        {32, "GET_NEXT_CALLED_BLOCK", Carrier::request, 7},
        {33, "RETURN_NEXT_CALLED_BLOCK", Carrier::block, 3},
        {34, "RETURN_COMPLETED_BATCH", Carrier::batch, 1},
        {35, "GET_BARCODE_KITS", Carrier::request, 11},
        {36, "HEARTBEAT_PING", Carrier::request, 12},
        {37, "HEARTBEAT_ECHO", Carrier::reply, 13},
        {38, "QUERY", Carrier::request, 13},
        {39, "RESPONSE", Carrier::reply, 14},
        {40, "LOADING", Carrier::reply, 15},
        {41, "SUCCESS", Carrier::reply, 16},
        {42, "REQUEST_FAILED", Carrier::reply, 17},
        {43, "NO_MORE_DATA", Carrier::request, 14},
};

// Builds the received form of a row. The switch has no default, so a compiler that warns about
// unhandled enumerators can point here when a carrier is added.
std::vector<std::uint8_t> carrier_bytes(Carrier carrier, int value) {
    switch (carrier) {
        case Carrier::request:
            return wire_test::simple_request(value);
        case Carrier::reply:
            return wire_test::simple_reply(value);
        case Carrier::block:
            return wire_test::read_block(value);
        case Carrier::batch:
            return wire_test::read_batch(value);
        case Carrier::config:
            return wire_test::config_data();
        case Carrier::stats:
            return wire_test::server_stats();
        case Carrier::none:
            break;
    }
    // Reached only for none. The caller skips those rows before asking for bytes, so the empty
    // vector is never handed to receive.
    return {};
}

// Checks the mapping in both directions: content to kind through a received frame, and kind to
// content through the simple constructor. A new kind needs a row in the table, a higher count and
// a new first outside value.
TEST(MessageType, KindTableDerivesNamesAndContent) {
    ASSERT_EQ(std::size(KIND_CASES), 44u);
    for (const auto& c : KIND_CASES) {
        SCOPED_TRACE(c.name);
        const auto type = static_cast<MessageType>(c.value);
        EXPECT_EQ(message_type_as_string(type), c.name);
        if (c.carrier == Carrier::none) {
            continue;
        }
        // Received: the kind comes from the content.
        const Message received = receive(carrier_bytes(c.carrier, c.carrier_value));
        EXPECT_EQ(received.get_type(), type);
        EXPECT_FALSE(received.empty());
        // Built: the simple constructor maps the kind back to its content.
        const bool simple = c.carrier == Carrier::request || c.carrier == Carrier::reply;
        // The simple constructor can fill only request and reply tables. Block, batch, config and
        // stats kinds need more than an id, a value and a text, so for them the same call must
        // throw.
        if (simple) {
            const Message built(type, "id", 0, "");
            EXPECT_EQ(built.get_type(), type);
            const auto* data = built.get_message_data();
            if (c.carrier == Carrier::request) {
                // ASSERT leaves the test on failure, which keeps the next line from reading
                // through a null pointer when the constructor picked the wrong content.
                ASSERT_NE(data->content_as_SimpleRequestData(), nullptr);
                EXPECT_EQ(static_cast<int>(data->content_as_SimpleRequestData()->type()), c.carrier_value);
            } else {
                ASSERT_NE(data->content_as_SimpleReplyData(), nullptr);
                EXPECT_EQ(static_cast<int>(data->content_as_SimpleReplyData()->type()), c.carrier_value);
            }
        } else {
            EXPECT_THROW(Message(type, "", 0, ""), std::runtime_error);
        }
    }
    // 44 is the first number past the table, as kinds run from 0 to 43. Numbers outside that range
    // must give a fixed text instead of indexing past the names.
    for (const int outside : {44, -1, 1000}) {
        EXPECT_EQ(message_type_as_string(static_cast<MessageType>(outside)), "<unknown>");
    }
}

// The envelope of these frames is sound, and only the content is unknown or absent. The type
// numbers sit just outside the ranges in the kind table: requests use 0 to 14, replies 0 to 18,
// blocks 0 to 3 and batches 0 to 1.
TEST(MessageType, ContentThatCannotBeInterpretedIsUnset) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
            {"request type 15", wire_test::simple_request(15)},
            {"request type -1", wire_test::simple_request(-1)},
            {"reply type 19", wire_test::simple_reply(19)},
            {"block type 4", wire_test::read_block(4)},
            {"block type -1", wire_test::read_block(-1)},
            {"batch type 2", wire_test::read_batch(2)},
            {"no content", wire_test::content_type_without_value(0)},
            {"request type without table", wire_test::content_type_without_value(1)},
            {"reply type without table", wire_test::content_type_without_value(2)},
            {"block type without table", wire_test::content_type_without_value(3)},
            {"batch type without table", wire_test::content_type_without_value(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Message message = receive(c.bytes);
        EXPECT_EQ(message.get_type(), UNSET);
        // UNSET alone does not mean that there is no payload. Here the message has taken the frame
        // and keeps it, while a frame that is too short gives UNSET and an empty message.
        EXPECT_FALSE(message.empty());
    }
    // The two payloads that are not looked into keep their kind without a table.
    EXPECT_EQ(receive(wire_test::content_type_without_value(5)).get_type(), RETURN_CONFIGS);
    EXPECT_EQ(receive(wire_test::content_type_without_value(6)).get_type(), RETURN_STATISTICS);
    // Unverified data (a builder's) with an unknown member type is UNSET too.
    const auto bytes = wire_test::content_type_without_value(7);
    EXPECT_EQ(Message::check_message_type(tarpon_ipc::GetMessageData(bytes.data())), UNSET);
    // A null root is accepted and gives UNSET, so this function can be called without a check
    // beforehand.
    EXPECT_EQ(Message::check_message_type(nullptr), UNSET);
}

// The receiving constructor takes an rvalue but moves from it only once size and identifier are
// right. A refused frame is therefore still whole in the caller's variable, which is why the test
// reads both frames after std::move.
TEST(Message, ReceivedFramesTooShortOrForeignStayWithTheCaller) {
    const auto good = wire_test::simple_request(12);

    // A FlatBuffers buffer starts with a root offset of four bytes and an identifier of four, so
    // eight bytes are the least that can be recognised. Seven is one short.
    zmq::message_t seven(good.data(), 7);
    const Message short_message(std::move(seven));
    EXPECT_EQ(short_message.get_type(), UNSET);
    EXPECT_TRUE(short_message.empty());
    EXPECT_EQ(seven.size(), 7u);

    auto foreign_bytes = good;
    // The identifier fills bytes 4 to 7, so index 7 is its last character, and changing it turns
    // "0023" into "0022".
    foreign_bytes[7] = '2';  // "0022"
    // Eight bytes with no body behind them are enough, because the identifier is judged before
    // anything else is read.
    zmq::message_t foreign(foreign_bytes.data(), 8);
    const Message foreign_message(std::move(foreign));
    EXPECT_EQ(foreign_message.get_type(), INVALID_PROTOCOL);
    EXPECT_TRUE(foreign_message.empty());
    ASSERT_EQ(foreign.size(), 8u);
    EXPECT_EQ(std::memcmp(foreign.data(), foreign_bytes.data(), 8), 0);
    // With no payload to read a version from, the answer is zeros and not an exception.
    EXPECT_EQ(foreign_message.get_protocol_version().major_version(), 0u);
}

TEST(Message, CorruptFrameWithTheRightIdentifierThrows) {
    auto bytes = wire_test::simple_reply(14, "some text");
    // Point the root offset past the end of the buffer.
    bytes[0] = 0xf0;
    bytes[1] = 0xff;
    try {
        receive(bytes);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid MessageData in Message.");
    }
    // A default message has no payload, and asking for its data throws instead of returning null.
    // Code that may hold an empty message has to test empty() first.
    EXPECT_THROW(Message().get_message_data(), std::runtime_error);
}

TEST(Message, HeartbeatPingHasTheWireLayout) {
    const Message ping(HEARTBEAT_PING, "0", 0, "");
    EXPECT_EQ(ping.get_type(), HEARTBEAT_PING);
    const auto* data = ping.get_message_data();
    ASSERT_NE(data->version(), nullptr);
    EXPECT_EQ(data->version()->major_version(), 23u);
    EXPECT_EQ(data->version()->minor_version(), 0u);
    EXPECT_EQ(data->version()->patch_version(), 0u);
    ASSERT_NE(data->client_id(), nullptr);
    EXPECT_EQ(data->client_id()->str(), "0");
    ASSERT_EQ(data->content_type(), tarpon_ipc::Content_SimpleRequestData);
    const auto* request = data->content_as_SimpleRequestData();
    EXPECT_EQ(request->type(), tarpon_ipc::SimpleRequestType_HEARTBEAT_PING);
    // The generated accessors return the default for an absent field, so value() would give 0
    // whether or not a 0 was stored. Only CheckField on the underlying table tells the two apart,
    // and the wire layout depends on it.
    const auto* table = reinterpret_cast<const flatbuffers::Table*>(request);
    EXPECT_FALSE(table->CheckField(tarpon_ipc::SimpleRequestData::VT_VALUE));
    EXPECT_FALSE(table->CheckField(tarpon_ipc::SimpleRequestData::VT_TEXT));

    zmq::message_t frame;
    // Transferring empties the source, so a copy is sent and ping can still be asked for its
    // version below.
    Message sent = ping.copy();
    sent.transfer_to_zmq(frame);
    ASSERT_GE(frame.size(), 8u);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(frame.data()) + 4, "0023", 4), 0);
    EXPECT_EQ(ping.get_protocol_version().major_version(), 23u);
    EXPECT_EQ(current_version_as_string(), "23.0.0");
}

TEST(Message, TextEndsAtItsFirstNulButClientIdIsKeptWhole) {
    // The lengths are given explicitly because a string built from a bare literal would stop at
    // the NUL. Of the five bytes ab, NUL, cd, the text keeps two, while the client id keeps all
    // three of its bytes.
    const Message with_nul(LOAD_CONFIG, std::string("c\0d", 3), 0, std::string("ab\0cd", 5));
    const auto* data = with_nul.get_message_data();
    EXPECT_EQ(data->client_id()->str(), std::string("c\0d", 3));
    EXPECT_EQ(data->content_as_SimpleRequestData()->text()->str(), "ab");

    // The text has two bytes, so it counts as given and the field is written, though cutting at
    // the NUL leaves nothing. An empty text, as in the next message, leaves the field out and its
    // accessor returns null.
    const Message leading_nul(LOAD_CONFIG, "", 0, std::string("\0x", 2));
    ASSERT_NE(leading_nul.get_message_data()->content_as_SimpleRequestData()->text(), nullptr);
    EXPECT_EQ(leading_nul.get_message_data()->content_as_SimpleRequestData()->text()->str(), "");

    const Message plain(NONE_PENDING, "", 1, "");
    EXPECT_EQ(plain.get_message_data()->client_id(), nullptr);
    EXPECT_EQ(plain.get_message_data()->content_as_SimpleReplyData()->text(), nullptr);
    EXPECT_EQ(plain.get_message_data()->content_as_SimpleReplyData()->value(), 1u);
}

TEST(Message, KindsWithoutSimpleContentAreRefused) {
    // Covers kinds that exist but have other content, kinds with no content, and numbers on either
    // side of the valid range. All must end in the same exception.
    for (const MessageType type : {UNSET, INVALID_PROTOCOL, RETURN_CONFIGS, PASS_READ_BATCH, RETURN_STATISTICS,
                                   static_cast<MessageType>(44), static_cast<MessageType>(-1)}) {
        SCOPED_TRACE(message_type_as_string(type));
        try {
            Message(type, "", 0, "");
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid MessageType for simple message constructor.");
        }
    }
}

TEST(Message, OwnershipMovesCopiesAndTransfers) {
    Message original(GET_CONFIGS, "", 0, "cfg");

    Message copied = original.copy();
    EXPECT_EQ(copied.get_type(), GET_CONFIGS);
    EXPECT_EQ(copied.get_message_data()->content_as_SimpleRequestData()->text()->str(), "cfg");
    // Different root addresses show that the copy has a payload of its own, so either message can
    // be changed or destroyed without touching the other.
    EXPECT_NE(copied.get_message_data(), original.get_message_data());

    Message moved(std::move(original));
    EXPECT_EQ(moved.get_type(), GET_CONFIGS);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(original.get_type(), UNSET);

    // Moving assignment exchanges the two messages.
    Message other(HEARTBEAT_ECHO, "", 0, "");
    other = std::move(moved);
    EXPECT_EQ(other.get_type(), GET_CONFIGS);
    EXPECT_EQ(moved.get_type(), HEARTBEAT_ECHO);
    // Move construction left its source empty, but assignment does not. Code that assigns must not
    // rely on the source being cleared, nor on the target's old payload being released at that
    // point.
    EXPECT_FALSE(moved.empty());

    zmq::message_t out;
    other.transfer_to_zmq(out);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.get_type(), UNSET);
    EXPECT_EQ(Message(std::move(out)).get_type(), GET_CONFIGS);

    // The target starts with content so that the test can tell replacing it from leaving it alone.
    // Transferring an empty message must not let old bytes go out as if they were the message.
    zmq::message_t from_empty(std::string("stale"));
    Message empty;
    empty.transfer_to_zmq(from_empty);
    EXPECT_EQ(from_empty.size(), 0u);

    // Bytes 4 to 7 are "0000", a foreign identifier. The kind is kept apart from the payload, so a
    // copy still reports INVALID_PROTOCOL although there are no bytes to copy.
    const Message foreign = Message(zmq::message_t(std::string("12340000")));
    const Message foreign_copy = foreign.copy();
    EXPECT_TRUE(foreign_copy.empty());
    EXPECT_EQ(foreign_copy.get_type(), INVALID_PROTOCOL);
}

TEST(Message, BuilderBufferIsTakenOverWithoutVerification) {
    flatbuffers::FlatBufferBuilder builder;
    // FlatBuffers does not allow a table to be started inside another, so the content is finished
    // before the message that refers to it. Type 1 makes this PASS_NEXT_RAW_BLOCK, and 5 is the
    // read tag checked at the end.
    const auto block = tarpon_ipc::CreateReadBlockData(builder, 1, 5);
    const tarpon_ipc::ProtocolVersion version = current_version();
    const auto root = tarpon_ipc::CreateMessageData(builder, &version, builder.CreateString("conn"),
                                                    tarpon_ipc::Content_ReadBlockData, block.Union());
    tarpon_ipc::FinishMessageDataBuffer(builder, root);
    const Message message(builder);
    // The message takes the builder's buffer and leaves the builder empty, so whatever is needed
    // from the builder must be read before this constructor runs.
    EXPECT_EQ(builder.GetSize(), 0u);
    EXPECT_EQ(message.get_type(), PASS_NEXT_RAW_BLOCK);
    EXPECT_EQ(message.get_message_data()->content_as_ReadBlockData()->read_tag(), 5u);
}

TEST(Message, MisalignedPayloadIsCopiedOnce) {
    const auto bytes = wire_test::simple_request(4);
    // One spare byte allows the shift to an odd address, and the other sixteen are slack behind
    // the payload.
    std::vector<std::uint8_t> storage(bytes.size() + 17);
    std::uint8_t* misaligned = storage.data() + 1;
    std::memcpy(misaligned, bytes.data(), bytes.size());

    // A frame over caller memory keeps its address when it is moved.
    const Message message{zmq::message_t(misaligned, bytes.size(), nullptr, nullptr)};
    ASSERT_EQ(message.get_type(), LOAD_CONFIG);
    const auto* first = message.get_message_data();
    const auto* first_byte = reinterpret_cast<const std::uint8_t*>(first);
    // A root outside the caller's storage proves that the access went to an aligned copy and not
    // to the misaligned bytes.
    EXPECT_TRUE(first_byte < storage.data() || first_byte >= storage.data() + storage.size());
    // Spoil the original bytes: the second access still reads the first copy.
    std::memset(misaligned, 0xff, bytes.size());
    const auto* second = message.get_message_data();
    EXPECT_EQ(first, second);
    EXPECT_EQ(message.get_message_data()->content_as_SimpleRequestData()->type(),
              tarpon_ipc::SimpleRequestType_LOAD_CONFIG);
}

TEST(Message, RootIsVerifiedOnceAndFollowsTheMessage) {
    const auto bytes = wire_test::simple_request(4);
    // The alignment matters: an aligned frame is read in place, without the copy of the previous
    // test, so the change to storage below reaches the very bytes the message uses.
    alignas(16) std::array<std::uint8_t, 512> storage{};
    ASSERT_LE(bytes.size(), storage.size());
    std::memcpy(storage.data(), bytes.data(), bytes.size());

    Message message{zmq::message_t(storage.data(), bytes.size(), nullptr, nullptr)};
    const auto* root = message.get_message_data();
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(root) - storage.data() < static_cast<std::ptrdiff_t>(bytes.size()),
              true);
    // A foreign identifier no longer verifies: only a kept root answers now.
    storage[4] = '9';
    EXPECT_EQ(message.get_message_data(), root);

    Message moved(std::move(message));
    EXPECT_EQ(moved.get_message_data(), root);
    EXPECT_THROW(message.get_message_data(), std::runtime_error);
    Message assigned;
    // Assignment swaps, and assigned was empty until now, so moved receives the empty state and
    // has no root left to answer with.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_message_data(), root);
    EXPECT_THROW(moved.get_message_data(), std::runtime_error);

    // A copy has a payload of its own and verifies that: it fails here.
    EXPECT_THROW(assigned.copy().get_message_data(), std::runtime_error);
    zmq::message_t sent;
    // The kept root has to go along with the payload. If it stayed behind, it would point into a
    // frame that now belongs to someone else.
    assigned.transfer_to_zmq(sent);
    EXPECT_THROW(assigned.get_message_data(), std::runtime_error);
}

TEST(Message, VersionOfABufferWithoutOneIsZero) {
    flatbuffers::FlatBufferBuilder builder;
    const auto content = tarpon_ipc::CreateSimpleReplyData(builder, tarpon_ipc::SimpleReplyType_SUCCESS);
    const auto bytes = wire_test::finish_message(builder, tarpon_ipc::Content_SimpleReplyData, content.Union(), false);
    const Message message = receive(bytes);
    EXPECT_EQ(message.get_type(), SUCCESS);
    // The kind does not depend on the version, so the message is still SUCCESS, and the missing
    // version reads as 0.0.0 instead of failing on a null pointer.
    const auto version = message.get_protocol_version();
    EXPECT_EQ(version.major_version(), 0u);
    EXPECT_EQ(version.minor_version(), 0u);
    EXPECT_EQ(version.patch_version(), 0u);
}

TEST(QueryCode, CodesReadBack) {
    // The code travels in the value field of a QUERY request: server_internal_state is 1, 0 reads
    // back as undefined, and a number with no meaning such as 7 becomes invalid.
    EXPECT_EQ(get_query_code(create_query_request(QueryCode::server_internal_state)), QueryCode::server_internal_state);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 0, "")), QueryCode::undefined);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 7, "")), QueryCode::invalid);
    const Message request = create_query_request(QueryCode::server_internal_state);
    EXPECT_EQ(request.get_message_data()->client_id(), nullptr);
    EXPECT_EQ(request.get_message_data()->content_as_SimpleRequestData()->value(), 1u);
}

// The source path is relative to the repository root; a compiler cache with a
// base folder may still prefix it with the way up from the build folder.
TEST(QueryCodeDeathTest, ContractsEndTheProcess) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // The death runs in a child process whose standard error is matched against the pattern. The
    // pattern includes the source text of the condition, so renaming query_code in the contract
    // breaks this test, while moving the line does not.
    EXPECT_DEATH(create_query_request(QueryCode::undefined),
                 "Contract violation\\. The query code for a QUERY request message may not be undefined\n"
                 "(\\.\\./)*ipc_tools/ipc_tools\\.cpp:[0-9]+ \"query_code != QueryCode::undefined\"");
    EXPECT_DEATH(get_query_code(Message(LOAD_CONFIG, "", 0, "")),
                 "Contract violation\\. Can only extract query code from a QUERY message\n"
                 "(\\.\\./)*ipc_tools/ipc_tools\\.cpp:[0-9]+ \"message.get_type\\(\\) == QUERY\"");
}

// ZeroMQ's inproc addresses work only within one context, so sockets that are to meet that way
// must share one returned context and not call this function once each.
TEST(ProcessContext, EachCallMakesANewContext) {
    const auto first = get_process_zmq_context();
    const auto second = get_process_zmq_context();
    // Both pointers are still held here, so the second context cannot have reused the address of a
    // destroyed first one.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->get(zmq::ctxopt::max_sockets), 1023);
    EXPECT_EQ(first->get(zmq::ctxopt::io_threads), 1);
}

}  // namespace
