// The stand-in server, driven through a bare ZeroMQ request socket: it records
// what it receives and answers by its script, its handlers and its defaults.

#include "testing/stand_in_server.h"

#include "testing/payloads.h"
#include "testing/server_model.h"

#include "ipc_tools/request_broker.h"

#include "tests/ipc_tools/wire_test_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace ipc_tools;
using trellum_testing::Reply;
using trellum_testing::StandInServer;
using trellum_testing::Transport;

// Generous: the server answers at once unless told otherwise.
constexpr std::chrono::milliseconds WAIT{10000};

// Sends raw bytes and hands back raw bytes, so tests can send requests that are not valid messages
// and inspect replies that cannot be read. A request socket alternates strictly: after a send it
// must receive the reply before it may send again, and a second send in a row throws.
class BareClient {
public:
    explicit BareClient(const StandInServer& server) : m_socket(m_context, zmq::socket_type::req) {
        // With no linger, closing the socket drops anything unsent; otherwise destroying the
        // context could block at the end of a test.
        m_socket.set(zmq::sockopt::linger, 0);
        const std::string& address = server.address();
        m_socket.connect(address.rfind("ipc://", 0) == 0 ? address : "tcp://" + address);
    }

    void send(const std::vector<std::uint8_t>& bytes) { m_socket.send(zmq::buffer(bytes), zmq::send_flags::none); }

    // The reply frame, or nothing when none arrived within `wait`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait = WAIT) {
        // Polling gives the wait a time limit, which a plain blocking receive would not have.
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, wait);
        // A timeout leaves the socket still expecting its reply, so the caller may call receive
        // again but may not send.
        if ((item.revents & ZMQ_POLLIN) == 0) {
            return std::nullopt;
        }
        zmq::message_t frame;
        // The poll has already reported a frame, so no further waiting is wanted; an empty result
        // is treated like a timeout.
        if (!m_socket.recv(frame, zmq::recv_flags::dontwait)) {
            return std::nullopt;
        }
        const auto* data = static_cast<const std::uint8_t*>(frame.data());
        // The bytes are copied because the frame releases its memory when this function returns.
        return std::vector<std::uint8_t>(data, data + frame.size());
    }

    // One full round trip. A missing reply is reported as a failure and an empty vector is
    // returned, so the caller continues with bytes that hold no message.
    std::vector<std::uint8_t> exchange(MessageType kind, const std::string& client_id = "", std::uint32_t value = 0,
                                       const std::string& text = "") {
        send(trellum_testing::simple_message_bytes(kind, client_id, value, text));
        auto reply = receive();
        if (!reply) {
            // ASSERT macros return without a value and cannot be used in a function that returns
            // one, so the failure is recorded and the function returns by itself.
            ADD_FAILURE() << "no reply to " << message_type_as_string(kind);
            return {};
        }
        return *reply;
    }

private:
    // Members are built in the order of declaration and destroyed in reverse. The context must
    // stay above the socket, which is created from it and has to close before it ends.
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
};

// The bytes take the same path as a received message, so a reply that cannot be read gets the kind
// that Message assigns to it.
MessageType kind_of(const std::vector<std::uint8_t>& bytes) {
    return wire_test::receive(bytes).get_type();
}

// The message is kept in a local because the reply and its text point into its buffer; the text is
// copied out before that buffer goes away.
std::string reply_text(const std::vector<std::uint8_t>& bytes) {
    const Message message = wire_test::receive(bytes);
    const auto* reply = message.get_message_data()->content_as_SimpleReplyData();
    // The pointer is null when the message carries another table, and the text is null when it was
    // left out. Both cases give an empty string.
    return reply != nullptr && reply->text() != nullptr ? reply->text()->str() : std::string();
}

TEST(StandInServer, RecordsRequestsAndAnswersByScriptThenDefault) {
    for (const Transport transport : {Transport::tcp_loopback, Transport::ipc}) {
        // A new server for each transport starts with no requests recorded, so the counts below
        // hold in both rounds.
        StandInServer server(transport);
        SCOPED_TRACE(server.address());
        BareClient client(server);

        // Scripted replies belong to one kind of request and are used up in order, one for each
        // request.
        server.script(LOAD_CONFIG, {Reply::message(LOADING), Reply::message(SUCCESS)});
        EXPECT_EQ(kind_of(client.exchange(LOAD_CONFIG, "", 0, "cfg_a")), LOADING);
        EXPECT_EQ(kind_of(client.exchange(LOAD_CONFIG, "", 0, "cfg_a")), SUCCESS);
        // Script used up: the model's answer, then the default for a kind
        // nobody answers.
        const auto unknown = client.exchange(LOAD_CONFIG, "", 0, "cfg_a");
        // The third request finds the script empty and reaches the model, which refuses because it
        // has no configuration called cfg_a.
        EXPECT_EQ(kind_of(unknown), REQUEST_FAILED);
        EXPECT_EQ(reply_text(unknown), "The stand-in server does not know the configuration cfg_a");
        // TERMINATE has no script and no handler here, and the model does not answer it either, so
        // the reply is the default refusal naming the kind.
        const auto no_answer = client.exchange(TERMINATE);
        EXPECT_EQ(kind_of(no_answer), BAD_REQUEST);
        EXPECT_EQ(reply_text(no_answer), "The stand-in server has no answer for TERMINATE");
        // No session has been opened, yet a ping under the id "0" is echoed. An unknown id such as
        // client-9 is refused in the session test.
        EXPECT_EQ(kind_of(client.exchange(HEARTBEAT_PING, "0")), HEARTBEAT_ECHO);

        // Three LOAD_CONFIG requests, one TERMINATE and one ping make five. Recording does not
        // depend on how a request was answered.
        ASSERT_TRUE(server.wait_for_requests(5, WAIT));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(requests[0].kind, LOAD_CONFIG);
        EXPECT_EQ(requests[0].text, "cfg_a");
        EXPECT_EQ(requests[4].kind, HEARTBEAT_PING);
        EXPECT_EQ(requests[4].client_id, "0");
    }
}

TEST(StandInServer, HandlersGarbageAndWrongIdentifier) {
    StandInServer server;
    BareClient client(server);
    // The handler gets the request already unpacked in the recorded form, and the value 1 sent
    // below comes back in the JSON text.
    server.set_handler(QUERY, [](const Message&, const trellum_testing::RecordedRequest& recorded) {
        return Reply::message(RESPONSE, "{\"value\":" + std::to_string(recorded.value) + "}");
    });
    const auto response = client.exchange(QUERY, "", 1);
    EXPECT_EQ(kind_of(response), RESPONSE);
    EXPECT_EQ(reply_text(response), "{\"value\":1}");

    // The return type is spelled out because the body only throws; without it the lambda would be
    // deduced to return void and would not fit a handler.
    server.set_handler(GET_STATISTICS, [](const Message&, const trellum_testing::RecordedRequest&) -> Reply {
        throw std::runtime_error("no statistics yet");
    });
    // The exception does not end the server. It becomes a BAD_REQUEST whose text is a fixed prefix
    // and the exception's message, and the requests that follow are still answered.
    const auto failed = client.exchange(GET_STATISTICS);
    EXPECT_EQ(kind_of(failed), BAD_REQUEST);
    EXPECT_EQ(reply_text(failed), "The stand-in server failed: no statistics yet");

    server.script(GET_CONFIGS, {Reply::garbage({1, 2, 3, 4, 5}), Reply::wrong_identifier(SUCCESS)});
    // These five bytes are not a message, so they are compared as they arrived and not by kind.
    EXPECT_EQ(client.exchange(GET_CONFIGS), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    const auto foreign = client.exchange(GET_CONFIGS);
    // The next line slices bytes 4 to 7, so at least eight must be there.
    ASSERT_GE(foreign.size(), 8u);
    EXPECT_EQ(std::string(foreign.begin() + 4, foreign.begin() + 8), "0022");
    // The reply was built as SUCCESS, but its identifier is 0022. The reader must report the
    // protocol mismatch instead of the kind inside.
    EXPECT_EQ(kind_of(foreign), INVALID_PROTOCOL);

    // A request the server cannot read is recorded as UNSET and refused.
    client.send({9, 9, 9});
    const auto refused = client.receive();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(kind_of(*refused), BAD_REQUEST);
    // The query, the statistics request, two GET_CONFIGS and the unreadable bytes make five, so
    // unreadable requests count as well.
    ASSERT_TRUE(server.wait_for_requests(5, WAIT));
    EXPECT_EQ(server.requests().back().kind, UNSET);
}

TEST(StandInServer, RecordsReadTagsAndBlockIndices) {
    StandInServer server;
    BareClient client(server);
    server.script(PASS_READ_BATCH, {Reply::message(BATCH_ACCEPTED)});

    flatbuffers::FlatBufferBuilder builder;
    // Only the first numbers are given: the tag is 11 and the block index 0. The read id and
    // samples are absent, and the server must record the batch without them.
    const auto first = tarpon_ipc::CreateReadBlockData(builder, 0, 11, 0, 1);
    const auto second = tarpon_ipc::CreateReadBlockData(builder, 0, 12, 0, 1);
    // Both blocks go into one batch, in the order in which their tags are expected back.
    const auto batch = tarpon_ipc::CreateReadBatchData(
            builder, 0, builder.CreateVector(std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>>{first, second}));
    client.send(wire_test::finish_message(builder, tarpon_ipc::Content_ReadBatchData, batch.Union(), true, "conn-1"));
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(kind_of(*reply), BATCH_ACCEPTED);

    // There is no wait here, so the test counts on the request having been recorded before its
    // reply was sent.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, PASS_READ_BATCH);
    EXPECT_EQ(requests[0].client_id, "conn-1");
    // Tags and block indices are parallel lists with one entry for each block, in batch order.
    // Both blocks are the first of their read, hence the two zeros.
    EXPECT_EQ(requests[0].read_tags, (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(requests[0].block_indices, (std::vector<std::uint32_t>{0, 0}));
}

TEST(StandInServer, DelayedAndSilentReplies) {
    StandInServer server;
    // The first reply is held back for 200 ms and the second request gets no reply at all.
    server.script(LOAD_BED, {Reply::message(SUCCESS).after(std::chrono::milliseconds(200)), Reply::silence()});

    BareClient client(server);
    client.send(trellum_testing::simple_message_bytes(LOAD_BED, "", 0, "x.bed"));
    // Nothing yet after a short look (the delay is far longer than a local
    // round trip), then the reply.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(1)).has_value());
    // The earlier look timed out without using up the reply, so waiting again on the same request,
    // with no new send, is correct.
    const auto delayed = client.receive();
    ASSERT_TRUE(delayed.has_value());
    EXPECT_EQ(kind_of(*delayed), SUCCESS);

    client.send(trellum_testing::simple_message_bytes(LOAD_BED, "", 0, "x.bed"));
    // Once the server has recorded the second request, an empty receive means silence and not a
    // request still on its way.
    ASSERT_TRUE(server.wait_for_requests(2, WAIT));
    // 300 ms is longer than the delay of the first reply, so a reply delayed like that one would
    // have been seen. The socket is still owed an answer, so nothing more may be sent on it.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(300)).has_value());
}

TEST(StandInServer, SpeaksTheServerSideOfTheHandshake) {
    StandInServer server;
    // The versions are set before connecting because they are part of the text sent back with
    // CONNECTED.
    server.set_versions("7.1.4", "2.24");
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server.address(), 10000);

    ipc_tools::ConnectionInfo info;
    info.config_name = "stand_in_fast";
    info.client_name = "tester";
    info.timeout_interval = 15000;
    info.options.insert("move_enabled", true);
    info.options.insert("chunk_size", std::uint64_t{2000});
    info.options.insert("barcode_kits", std::string("KIT-A KIT-B"));
    info.options.insert("query_timeout", std::uint32_t{2000});
    // The client id is empty because the server assigns one only in its answer. The connection
    // settings travel as text, and the value 2 is checked at the end.
    Message request(CONNECT, "", 2, info.build_connection_string());
    Message reply;
    broker.send_request(request, reply);
    // This must hold before the next line, which reads the reply's table without testing it for
    // null.
    ASSERT_EQ(reply.get_type(), CONNECTED);
    const auto* text = reply.get_message_data()->content_as_SimpleReplyData()->text();
    ASSERT_NE(text, nullptr);
    // Parsing gives an empty optional when the text cannot be read, so the result is asserted
    // before its fields are used.
    const auto connected = ipc_tools::ConnectedInfo::parse(text->str());
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->client_uid, "client-1");
    EXPECT_EQ(connected->server_version, "7.1.4");
    EXPECT_EQ(connected->minimap_version, "2.24");

    // The server has parsed the connection string on its own side, so this compares what was put
    // in with what came out after the whole trip.
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].config_name, "stand_in_fast");
    EXPECT_EQ(connections[0].client_name, "tester");
    EXPECT_EQ(connections[0].timeout_interval, 15000u);
    // The kits went in as one option and come out as a field of their own, still as a single
    // string separated by a space.
    EXPECT_EQ(connections[0].barcode_kits, "KIT-A KIT-B");
    EXPECT_EQ(connections[0].options.size(), 3u);
    EXPECT_EQ(server.requests().back().value, 2u);

    // An unreadable handshake is refused with the reason.
    Message bad(CONNECT, "", 2, "cfg:>timeout_interval=soon");
    // The word soon is not a number, so the timeout cannot be parsed. The broker turns the refusal
    // into an exception, where BareClient would just return the reply's bytes.
    EXPECT_THROW(broker.send_request(bad, reply), ipc_tools::BadRequest);
}

// The two options are added only when given, so a plain connection names no alignment reference
// and no BED file instead of sending empty ones.
std::string connect_text(const std::string& config, const std::string& align_ref = "", const std::string& bed = "") {
    ipc_tools::ConnectionInfo info;
    info.config_name = config;
    info.client_name = "tester";
    if (!align_ref.empty()) {
        info.options.insert("align_ref", align_ref);
    }
    if (!bed.empty()) {
        info.options.insert("bed_file", bed);
    }
    return info.build_connection_string();
}

// Any reply whose text does not parse as connection details gives an empty id, so a refused
// CONNECT shows as a mismatch in the comparison that follows.
std::string connection_id_of(const std::vector<std::uint8_t>& connected) {
    const auto info = ipc_tools::ConnectedInfo::parse(reply_text(connected));
    return info ? info->client_uid : std::string();
}

// Without a script, the model answers the set-up requests and the queries.
TEST(StandInServer, ModelAnswersTheSetUpAndTheQueries) {
    StandInServer server;
    BareClient client(server);
    // File names and the expected state are taken from the server's model, so the test need not
    // repeat its contents.
    const auto model = server.model();

    EXPECT_EQ(kind_of(client.exchange(LOAD_CONFIG, "", 0, "stand_in_duplex")), SUCCESS);
    const auto configs = wire_test::receive(client.exchange(GET_CONFIGS, "", 0, "stand_in_duplex"));
    ASSERT_EQ(configs.get_type(), RETURN_CONFIGS);
    const auto* config_data = configs.get_message_data()->content_as_ConfigData();
    ASSERT_NE(config_data, nullptr);
    ASSERT_NE(config_data->configs(), nullptr);
    // The request named one configuration, so just that one comes back and not the whole list.
    ASSERT_EQ(config_data->configs()->size(), 1u);
    EXPECT_EQ(config_data->configs()->Get(0)->model_version_id()->str(), "stand_in_duplex_v2.1");
    EXPECT_TRUE(config_data->configs()->Get(0)->duplex());

    // at() throws if the model has no index, which is reported as a failure instead of reading
    // outside the vector.
    const std::string index = model.indices.at(0).name;
    // The text joins the index name and the minimap options with a marker. The server must split
    // them, or the name would not match any index.
    EXPECT_EQ(kind_of(client.exchange(LOAD_INDEX, "", 0, index + ":>minimap_opt_string=-k 15")), SUCCESS);
    EXPECT_EQ(kind_of(client.exchange(LOAD_INDEX, "", 0, "/nowhere.mmi")), REQUEST_FAILED);
    const auto indices = wire_test::receive(client.exchange(GET_INDICES));
    // Indices and barcode kits come back under the same kind as configurations, and the vector
    // that is filled tells them apart.
    ASSERT_EQ(indices.get_type(), RETURN_CONFIGS);
    ASSERT_EQ(indices.get_message_data()->content_as_ConfigData()->indices()->size(), model.indices.size());
    EXPECT_EQ(kind_of(client.exchange(LOAD_BED, "", 0, model.bed_files.at(0))), SUCCESS);

    // A query with the value 1 returns the state text of the model unchanged.
    EXPECT_EQ(reply_text(client.exchange(QUERY, "", 1)), model.state_json);
    EXPECT_EQ(kind_of(client.exchange(GET_STATISTICS)), RETURN_STATISTICS);
    EXPECT_EQ(kind_of(client.exchange(GET_BARCODE_KITS)), RETURN_CONFIGS);

    // LOADING n times, then the real answer; for ever until told otherwise.
    server.set_loading(LOAD_BED, 2);
    // The count of 2 is used up by the first two requests, and the third gets the model's real
    // answer.
    for (MessageType expected : {LOADING, LOADING, SUCCESS}) {
        EXPECT_EQ(kind_of(client.exchange(LOAD_BED, "", 0, model.bed_files.at(0))), expected);
    }
    server.set_loading(LOAD_CONFIG, trellum_testing::LOADING_FOR_EVER);
    // Three rounds are a sample; the setting stays in force until it is changed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kind_of(client.exchange(LOAD_CONFIG, "", 0, "stand_in_fast")), LOADING);
    }
    // The split falls at the marker, which belongs to neither part, and the options keep their
    // inner space: "/a.mmi" and "-x y". The added parentheses protect the commas of the pair from
    // the macro.
    EXPECT_EQ(trellum_testing::split_index_load_text("/a.mmi:>minimap_opt_string=-x y"),
              (std::pair<std::string, std::string>{"/a.mmi", "-x y"}));
}

// CONNECT opens a session under a fresh connection id; requests of a
// connection must name one the server knows; restart() forgets them all.
TEST(StandInServer, SessionsByConnectionId) {
    StandInServer server;
    BareClient client(server);
    const std::string index = server.model().indices.at(0).name;

    // Refusals of what the model does not know.
    EXPECT_EQ(kind_of(client.exchange(CONNECT, "", 2, connect_text("no_such_config"))), INVALID_CONFIG);
    EXPECT_EQ(kind_of(client.exchange(CONNECT, "", 2, connect_text("stand_in_fast", "/no.mmi"))), INVALID_INDEX);
    EXPECT_EQ(kind_of(client.exchange(CONNECT, "", 2, connect_text("stand_in_fast", "", "/no.bed"))), INVALID_BED);
    // A refused CONNECT must leave no session behind. The id client-1 further down shows that it
    // uses up no number either.
    EXPECT_TRUE(server.session_ids().empty());

    // The value is 1 here, not 2 as in the refused attempts, so that the handler below can show
    // that it comes from this very request.
    const auto connected = client.exchange(CONNECT, "", 1, connect_text("stand_in_fast", index));
    ASSERT_EQ(kind_of(connected), CONNECTED);
    const std::string id = connection_id_of(connected);
    EXPECT_EQ(id, "client-1");
    EXPECT_EQ(server.session_ids(), std::vector<std::string>{id});

    // A session handler keeps its own state in the session.
    server.set_session_handler(
        NO_MORE_DATA, [](const Message&, const trellum_testing::RecordedRequest&, trellum_testing::Session& session) {
            // The extension is empty on the first request of a session, so the state is created
            // then and found again on later ones.
            if (!session.extension) {
                session.extension = std::make_shared<int>(0);
            }
            // The stored pointer has lost its type and this cast does not check it, so whatever is
            // stored must really be an int. The reference stays valid because the session still
            // owns the number.
            auto& calls = *std::static_pointer_cast<int>(session.extension);
            ++calls;
            // The parts are the connection id, the alignment reference, the value given at CONNECT
            // and the call count, which begins at 1.
            return Reply::message(SUCCESS, session.connection_id + ":" + session.info.align_ref + ":" +
                                                   std::to_string(session.connect_value) + ":" +
                                                   std::to_string(calls));
        });
    EXPECT_EQ(reply_text(client.exchange(NO_MORE_DATA, id)), id + ":" + index + ":1:1");
    // The last number rises to 2, so the state lasted from one request to the next.
    EXPECT_EQ(reply_text(client.exchange(NO_MORE_DATA, id)), id + ":" + index + ":1:2");
    EXPECT_EQ(kind_of(client.exchange(HEARTBEAT_PING, id)), HEARTBEAT_ECHO);
    // An empty id is refused like an unknown one. The elements are written as std::string so that
    // the list holds strings and not character pointers.
    for (const std::string& unknown : {std::string("client-9"), std::string()}) {
        EXPECT_EQ(kind_of(client.exchange(NO_MORE_DATA, unknown)), CLIENT_NOT_RECOGNISED);
    }
    EXPECT_EQ(kind_of(client.exchange(HEARTBEAT_PING, "client-9")), CLIENT_NOT_RECOGNISED);

    // A restarted server knows nobody, on the same endpoint.
    server.restart();
    // The sessions are gone, so the id that worked a moment ago is refused next. The client keeps
    // its old socket, as ZeroMQ reconnects by itself.
    EXPECT_TRUE(server.session_ids().empty());
    EXPECT_EQ(kind_of(client.exchange(NO_MORE_DATA, id)), CLIENT_NOT_RECOGNISED);
    const auto again = client.exchange(CONNECT, "", 2, connect_text("stand_in_fast"));
    const std::string second = connection_id_of(again);
    // Numbering goes on after the restart, so an id from before it can never match a new session.
    EXPECT_EQ(second, "client-2");
    EXPECT_EQ(kind_of(client.exchange(DISCONNECT, second)), DISCONNECTED);
    // The first DISCONNECT removes the session, so repeating it is refused as coming from an
    // unknown client.
    EXPECT_EQ(kind_of(client.exchange(DISCONNECT, second)), CLIENT_NOT_RECOGNISED);
}

// A fault answers exactly the n-th request of its kind, before any script.
TEST(StandInServer, FaultsOnTheNthRequestOfAKind) {
    StandInServer server;
    BareClient client(server);
    // Requests of a kind are counted from 1, so these two faults leave the first request alone and
    // catch the second and third.
    server.fault(GET_INDICES, 2, Reply::message(NOT_READY));
    server.fault(GET_INDICES, 3, Reply::garbage({7, 7, 7}));
    server.script(GET_INDICES, {Reply::message(LOADING)});
    // The first request has no fault and takes the single scripted reply, which leaves the script
    // empty.
    EXPECT_EQ(kind_of(client.exchange(GET_INDICES)), LOADING);
    EXPECT_EQ(kind_of(client.exchange(GET_INDICES)), NOT_READY);
    EXPECT_EQ(client.exchange(GET_INDICES), (std::vector<std::uint8_t>{7, 7, 7}));
    // With no fault for the fourth request and nothing left in the script, the model answers
    // again.
    EXPECT_EQ(kind_of(client.exchange(GET_INDICES)), RETURN_CONFIGS);

    // Each reply form knows its kind; payloads without their table keep it.
    EXPECT_EQ(trellum_testing::return_configs_without_table().kind(), RETURN_CONFIGS);
    // The kind is kept apart from the payload, so a test can send a reply that announces
    // statistics but brings no table, and see how a reader copes.
    EXPECT_EQ(trellum_testing::return_statistics_without_table().kind(), RETURN_STATISTICS);
    EXPECT_EQ(trellum_testing::response(std::nullopt).kind(), RESPONSE);
    // Raw bytes have no message kind, so UNSET is reported, the same kind the server records for a
    // request it cannot read.
    EXPECT_EQ(Reply::garbage({1, 2}).kind(), UNSET);
}

}  // namespace
