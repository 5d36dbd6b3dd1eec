#pragma once

// One request or reply on the wire: a message kind and one finished buffer of
// the wire schema (root tarpon_ipc::MessageData, file identifier "0023"), held
// inside a ZeroMQ message so that sending hands the bytes over without a copy.
//
// The generated schema code and ZeroMQ stay out of this header; include
// "ipc_tools/tarpon_ipc_generated.h" to read the tables that get_message_data
// returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace zmq {
class message_t;
class context_t;
}  // namespace zmq

namespace tarpon_ipc {
struct ProtocolVersion;
struct MessageData;
struct SimpleRequestData;
struct SimpleReplyData;
struct ReadBlockData;
struct ReadBatchData;
}  // namespace tarpon_ipc

namespace ipc_tools {

// The kinds of message. The text form of each is its enumerator name.
enum MessageType : std::int32_t {
    UNSET = 0,
    INVALID_PROTOCOL = 1,
    BAD_REQUEST = 2,
    CONNECT = 3,
    CONNECTED = 4,
    INVALID_CONFIG = 5,
    INVALID_BARCODE_KIT = 6,
    INVALID_ALIGNER_OPTIONS = 7,
    INVALID_INDEX = 8,
    INVALID_BED = 9,
    DISCONNECT = 10,
    DISCONNECTED = 11,
    TERMINATE = 12,
    SHUTTING_DOWN = 13,
    GET_STATISTICS = 14,
    RETURN_STATISTICS = 15,
    LOAD_CONFIG = 16,
    GET_CONFIGS = 17,
    RETURN_CONFIGS = 18,
    LOAD_INDEX = 19,
    GET_INDICES = 20,
    LOAD_BED = 21,
    PASS_FIRST_RAW_BLOCK = 22,
    NOT_READY = 23,
    PASS_NEXT_RAW_BLOCK = 24,
    PASS_READ_BATCH = 25,
    CLIENT_NOT_RECOGNISED = 26,
    RAW_BLOCK_ACCEPTED = 27,
    BATCH_ACCEPTED = 28,
    GET_FIRST_CALLED_BLOCK = 29,
    RETURN_FIRST_CALLED_BLOCK = 30,
    NONE_PENDING = 31,
    GET_NEXT_CALLED_BLOCK = 32,
    RETURN_NEXT_CALLED_BLOCK = 33,
    RETURN_COMPLETED_BATCH = 34,
    GET_BARCODE_KITS = 35,
    HEARTBEAT_PING = 36,
    HEARTBEAT_ECHO = 37,
    QUERY = 38,
    RESPONSE = 39,
    LOADING = 40,
    SUCCESS = 41,
    REQUEST_FAILED = 42,
    NO_MORE_DATA = 43,
};

// The value of a QUERY request.
enum class QueryCode : std::uint32_t {
    undefined = 0,              // no query; may not be sent
    server_internal_state = 1,  // the server's internal state as JSON text
    invalid = 2,                // any code of 2 or more read back from a message
};

// The text form of a kind; "<unknown>" outside the enumeration.
std::string message_type_as_string(MessageType type);

// Verifies a buffer as a MessageData buffer of this schema (identifier "0023",
// nesting depth 64, at most 1,000,000 tables, alignment checked, union type 0
// to 6). The alignment checks count from the buffer's start: reading it
// afterwards needs it to start at a multiple of 8 (the widest scalar of the
// schema), where they hold in memory too.
bool verify_message_buffer(const std::uint8_t* data, std::size_t size);

class Message {
public:
    // An empty message of kind UNSET.
    Message();
    // Wraps a received frame. Frames under 8 bytes give an empty UNSET message
    // and frames with a foreign identifier an empty INVALID_PROTOCOL message,
    // both leaving the frame untouched; otherwise the frame is taken over and
    // verified. Throws std::runtime_error "Invalid MessageData in Message." when
    // it does not verify, zmq::error_t when ZeroMQ fails.
    explicit Message(zmq::message_t&& frame);
    // Takes over the finished MessageData buffer of a builder without copying;
    // the builder holds no buffer afterwards. The buffer is not verified: its
    // root is trusted as the builder wrote it and get_message_data reads it
    // without a check or a copy. When ZeroMQ cannot wrap the buffer it is released and the message is empty
    // and UNSET, without an exception: check empty() before sending it.
    explicit Message(flatbuffers::FlatBufferBuilder& builder);
    // Builds a simple request or reply of the given kind. Throws
    // std::runtime_error "Invalid MessageType for simple message constructor."
    // for a kind that no simple request or reply carries.
    Message(MessageType type, const std::string& client_id, std::uint32_t value, const std::string& text);

    Message(Message&& other) noexcept;
    // Exchanges the contents of the two messages.
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    // A deep copy of the kind and the payload (not of the aligned copy).
    Message copy() const;
    // A second message over the same payload bytes, without copying them:
    // payloads are never changed once built or received, so sending one of
    // the two leaves the other intact and sendable. The bytes live until the
    // last holder (a message or ZeroMQ) releases them. Not to be called on one
    // message from two threads at once.
    Message share();
    bool empty() const;
    // Bytes of the payload (of the frame as received); 0 when empty.
    std::size_t size() const;
    MessageType get_type() const;

    // Hands the payload to an outgoing ZeroMQ message; the message is then
    // empty and UNSET. Without a payload, `out` becomes a zero-byte message.
    void transfer_to_zmq(zmq::message_t& out);

    // The verified root of the payload. Requires a payload. Throws
    // std::runtime_error "Invalid MessageData in Message." when it does not
    // verify. The root is verified once and kept until the payload goes, so
    // reading many fields costs one verification; like every const
    // operation of a message, not to be called on one message from two
    // threads at once.
    const tarpon_ipc::MessageData* get_message_data() const;

    // The sender's protocol version; {0, 0, 0} for an empty, UNSET or
    // INVALID_PROTOCOL message and for a buffer without a version.
    tarpon_ipc::ProtocolVersion get_protocol_version() const;

    // Kind derivation from the content of a MessageData. A content type naming
    // a table that is missing gives UNSET: such a content cannot be read.
    static MessageType check_message_type(const tarpon_ipc::MessageData* data);
    static MessageType simple_request_type(const tarpon_ipc::SimpleRequestData* data);
    static MessageType simple_reply_type(const tarpon_ipc::SimpleReplyData* data);
    static MessageType read_block_type(const tarpon_ipc::ReadBlockData* data);
    static MessageType read_batch_type(const tarpon_ipc::ReadBatchData* data);

    // ZeroMQ's release callback for payloads taken over from a builder.
    static void free_builder_buffer(void* data, void* hint);

private:
    void take_over_builder(flatbuffers::FlatBufferBuilder& builder);

    MessageType m_type{UNSET};
    std::unique_ptr<zmq::message_t> m_payload;
    // Copy of a payload whose address is not a multiple of 8, made on first
    // access; the verifier's alignment checks need an aligned buffer.
    mutable std::vector<std::uint8_t> m_aligned_copy;
    // The root once verified; points into m_payload or m_aligned_copy, whose
    // storage stays put when the message is moved.
    mutable const tarpon_ipc::MessageData* m_root{nullptr};
    // Set once the payload has been shared: m_payload then refers to these
    // bytes without owning them.
    std::shared_ptr<zmq::message_t> m_shared;
};

// A QUERY request with the given code. Contract: the code is not undefined.
Message create_query_request(QueryCode query_code);

// The code of a QUERY message: undefined when absent, invalid for 2 or more.
// Contract: the message is a QUERY.
QueryCode get_query_code(const Message& message);

// The protocol version every message of this client carries: 23.0.0.
tarpon_ipc::ProtocolVersion current_version();
std::string current_version_as_string();

// A new ZeroMQ context (one I/O thread, at most 1023 sockets) on every call.
std::shared_ptr<zmq::context_t> get_process_zmq_context();

}  // namespace ipc_tools
