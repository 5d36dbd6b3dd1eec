/*
 * Builds, receives, shares and decodes the protocol's messages, each a FlatBuffers MessageData
 * held in a ZeroMQ frame. A message starts from a received frame, from a finished builder, or from
 * a simple type with a value and a text; the last two end in take_over_builder, which hands the
 * bytes to ZeroMQ without copying. The type is worked out from the content as soon as the bytes
 * are in place. Later reads go through get_message_data, which verifies a received buffer once and
 * then keeps its root. That root points into the payload or into an aligned copy of it, so
 * whatever replaces the bytes must also reset the root.
 */
#include "ipc_tools/ipc_tools.h"

#include "common/contract.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>

#include <array>
#include <cstring>
#include <stdexcept>

namespace ipc_tools {
namespace {

// Shared by both failures of get_message_data: no payload at all, and a payload that does not
// verify.
constexpr const char* INVALID_MESSAGE_DATA = "Invalid MessageData in Message.";
// A FlatBuffers buffer opens with a 4-byte root offset, and the 4-byte file identifier follows it.
constexpr std::size_t FILE_IDENTIFIER_OFFSET = 4;
constexpr std::size_t FILE_IDENTIFIER_LENGTH = 4;
// Root offset plus identifier, 4 + 4 bytes. A shorter frame cannot be tested for the identifier
// without reading past its end.
constexpr std::size_t MIN_FRAME_SIZE = 8;
// The verifier checks each element's alignment relative to the buffer's start,
// so a start aligned to the widest scalar keeps every element aligned in
// memory. ZeroMQ's receive buffers are 8- but rarely 16-byte aligned.
constexpr std::size_t BUFFER_ALIGNMENT = alignof(flatbuffers::largest_scalar_t);
// Limits on nesting and on the number of tables visited, so that a small buffer whose offsets lead
// to the same tables again and again cannot keep the verifier busy without end.
constexpr flatbuffers::uoffset_t MAX_VERIFY_DEPTH = 64;
constexpr flatbuffers::uoffset_t MAX_VERIFY_TABLES = 1000000;
// Only a starting size in bytes: the builder grows when the client id or the text needs more.
constexpr flatbuffers::uoffset_t SIMPLE_MESSAGE_INITIAL_SIZE = 256;

// Indexed by the numeric value of MessageType, so the order must follow that enum: value 0 gives
// UNSET and value 43 gives NO_MORE_DATA. A new type needs its name at the matching place.
constexpr std::array<const char*, 44> MESSAGE_TYPE_NAMES = {
    "UNSET",
    "INVALID_PROTOCOL",
    "BAD_REQUEST",
    "CONNECT",
    "CONNECTED",
    "INVALID_CONFIG",
    "INVALID_BARCODE_KIT",
    "INVALID_ALIGNER_OPTIONS",
    "INVALID_INDEX",
    "INVALID_BED",
    "DISCONNECT",
    "DISCONNECTED",
    "TERMINATE",
    "SHUTTING_DOWN",
    "GET_STATISTICS",
    "RETURN_STATISTICS",
    "LOAD_CONFIG",
    "GET_CONFIGS",
    "RETURN_CONFIGS",
    "LOAD_INDEX",
    "GET_INDICES",
    "LOAD_BED",
    "PASS_FIRST_RAW_BLOCK",
    "NOT_READY",
    "PASS_NEXT_RAW_BLOCK",
    "PASS_READ_BATCH",
    "CLIENT_NOT_RECOGNISED",
    "RAW_BLOCK_ACCEPTED",
    "BATCH_ACCEPTED",
    "GET_FIRST_CALLED_BLOCK",
    "RETURN_FIRST_CALLED_BLOCK",
    "NONE_PENDING",
    "GET_NEXT_CALLED_BLOCK",
    "RETURN_NEXT_CALLED_BLOCK",
    "RETURN_COMPLETED_BATCH",
    "GET_BARCODE_KITS",
    "HEARTBEAT_PING",
    "HEARTBEAT_ECHO",
    "QUERY",
    "RESPONSE",
    "LOADING",
    "SUCCESS",
    "REQUEST_FAILED",
    "NO_MORE_DATA",
};

// Indexed by SimpleRequestType.
constexpr std::array<MessageType, 15> SIMPLE_REQUEST_KINDS = {
    CONNECT,           DISCONNECT,  TERMINATE,      GET_STATISTICS,   LOAD_CONFIG,
    GET_CONFIGS,       GET_FIRST_CALLED_BLOCK,      GET_NEXT_CALLED_BLOCK,
    LOAD_INDEX,        GET_INDICES, LOAD_BED,       GET_BARCODE_KITS, HEARTBEAT_PING,
    QUERY,             NO_MORE_DATA,
};

// Indexed by SimpleReplyType.
constexpr std::array<MessageType, 19> SIMPLE_REPLY_KINDS = {
    CONNECTED,       DISCONNECTED,  SHUTTING_DOWN,        INVALID_CONFIG, INVALID_BARCODE_KIT,
    CLIENT_NOT_RECOGNISED,          RAW_BLOCK_ACCEPTED,   BATCH_ACCEPTED, NOT_READY,
    NONE_PENDING,    BAD_REQUEST,   INVALID_INDEX,        INVALID_BED,    HEARTBEAT_ECHO,
    RESPONSE,        LOADING,       SUCCESS,              REQUEST_FAILED, INVALID_ALIGNER_OPTIONS,
};

// Drops one frame's reference to the shared bytes, which are freed with the last reference. ZeroMQ
// may call this from one of its own threads.
void release_shared_payload(void* /*data*/, void* hint) {
    delete static_cast<std::shared_ptr<zmq::message_t>*>(hint);
}

// A frame over the shared bytes that keeps them alive until ZeroMQ or the
// holding message releases it.
std::unique_ptr<zmq::message_t> frame_over(const std::shared_ptr<zmq::message_t>& shared) {
    // ZeroMQ hands back only a raw pointer on release, so the reference lives in a heap-allocated
    // shared_ptr. Until the frame exists, the unique_ptr owns it and frees it if the frame's
    // construction throws.
    auto keep = std::make_unique<std::shared_ptr<zmq::message_t>>(shared);
    auto frame = std::make_unique<zmq::message_t>(shared->data(), shared->size(), &release_shared_payload, keep.get());
    keep.release();  // now owned by the frame
    return frame;
}

// Reads bytes 4 to 7, so the caller must have checked for at least MIN_FRAME_SIZE bytes.
bool has_file_identifier(const std::uint8_t* data) {
    return std::memcmp(data + FILE_IDENTIFIER_OFFSET, tarpon_ipc::MessageDataIdentifier(), FILE_IDENTIFIER_LENGTH) ==
           0;
}

}  // namespace

// A value outside the table, such as one cast from a foreign integer, gives a placeholder text
// instead of an out-of-range read.
std::string message_type_as_string(MessageType type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || value >= static_cast<std::int32_t>(MESSAGE_TYPE_NAMES.size())) {
        return "<unknown>";
    }
    return MESSAGE_TYPE_NAMES[static_cast<std::size_t>(value)];
}

// Tells whether the buffer can be read through the generated accessors without leaving its bounds.
// The size is tested before the verifier is built, because FlatBuffers cannot address buffers from
// its maximum size upwards.
bool verify_message_buffer(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < MIN_FRAME_SIZE || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return false;
    }
    // The last argument turns on the alignment checks, which count from the start of the buffer;
    // get_message_data therefore aligns that start first.
    flatbuffers::Verifier verifier(data, size, MAX_VERIFY_DEPTH, MAX_VERIFY_TABLES, true);
    if (!tarpon_ipc::VerifyMessageDataBuffer(verifier)) {
        return false;
    }
    // The generated union verifier lets unknown member types through for
    // forward compatibility; this protocol has exactly six members.
    return tarpon_ipc::GetMessageData(data)->content_type() <= tarpon_ipc::Content_MAX;
}

Message::Message() = default;

// Takes over a received frame. One that is too short leaves the message empty, and one with a
// foreign identifier leaves it empty with type INVALID_PROTOCOL; in both cases the caller's frame
// keeps its bytes. A frame with the right identifier but invalid tables makes the constructor
// throw.
Message::Message(zmq::message_t&& frame) {
    if (frame.size() < MIN_FRAME_SIZE) {
        return;
    }
    if (!has_file_identifier(static_cast<const std::uint8_t*>(frame.data()))) {
        m_type = INVALID_PROTOCOL;
        return;
    }
    // Moving takes the bytes without copying and leaves the caller's frame empty, even if the
    // verification below then throws. The payload must be set first, since get_message_data reads
    // it.
    auto payload = std::make_unique<zmq::message_t>();
    payload->move(frame);
    m_payload = std::move(payload);
    m_type = check_message_type(get_message_data());
}

// The builder must already be finished. If its buffer cannot be handed over, the message stays
// empty, which the caller sees through empty().
Message::Message(flatbuffers::FlatBufferBuilder& builder) {
    take_over_builder(builder);
}

// Builds a message that carries just a type, a number and a text. The type's place in one of the
// two tables becomes its number on the wire: QUERY is entry 13 of the requests, SUCCESS entry 16
// of the replies. A type in neither, such as RETURN_CONFIGS, throws because its content needs
// tables of its own.
Message::Message(MessageType type, const std::string& client_id, std::uint32_t value, const std::string& text) {
    std::uint8_t content_type = tarpon_ipc::Content_NONE;
    std::int32_t simple_type = -1;
    // Both loops stop at the first match, and the second does not run once the first has found the
    // type, so a request takes precedence over a reply.
    for (std::size_t i = 0; i < SIMPLE_REQUEST_KINDS.size() && simple_type < 0; ++i) {
        if (SIMPLE_REQUEST_KINDS[i] == type) {
            content_type = tarpon_ipc::Content_SimpleRequestData;
            simple_type = static_cast<std::int32_t>(i);
        }
    }
    for (std::size_t i = 0; i < SIMPLE_REPLY_KINDS.size() && simple_type < 0; ++i) {
        if (SIMPLE_REPLY_KINDS[i] == type) {
            content_type = tarpon_ipc::Content_SimpleReplyData;
            simple_type = static_cast<std::int32_t>(i);
        }
    }
    if (simple_type < 0) {
        throw std::runtime_error("Invalid MessageType for simple message constructor.");
    }

    flatbuffers::FlatBufferBuilder builder(SIMPLE_MESSAGE_INITIAL_SIZE);
    // The server reads the text as a C string, so it ends at its first NUL.
    flatbuffers::Offset<flatbuffers::String> text_offset;
    // Strings are written before the table that refers to them, because FlatBuffers does not allow
    // one object to be started inside another. An empty text keeps the null offset, which leaves
    // the field out.
    if (!text.empty()) {
        text_offset = builder.CreateString(text.c_str());
    }
    flatbuffers::Offset<void> content;
    if (content_type == tarpon_ipc::Content_SimpleRequestData) {
        content = tarpon_ipc::CreateSimpleRequestData(
                          builder, static_cast<tarpon_ipc::SimpleRequestType>(simple_type), value, text_offset)
                          .Union();
    } else {
        content = tarpon_ipc::CreateSimpleReplyData(builder, static_cast<tarpon_ipc::SimpleReplyType>(simple_type),
                                                    value, text_offset)
                          .Union();
    }
    flatbuffers::Offset<flatbuffers::String> client_id_offset;
    // Left out when empty, like the text, but written with its full length, so a NUL inside the id
    // is kept.
    if (!client_id.empty()) {
        client_id_offset = builder.CreateString(client_id.data(), client_id.size());
    }
    const tarpon_ipc::ProtocolVersion version = current_version();
    const auto root = tarpon_ipc::CreateMessageData(builder, &version, client_id_offset,
                                                    static_cast<tarpon_ipc::Content>(content_type), content);
    tarpon_ipc::FinishMessageDataBuffer(builder, root);
    take_over_builder(builder);
}

// The root stays valid because only the owning pointers change hands: the frame object and the
// heap buffer of the aligned copy stay where they are. The source ends as an empty message of type
// UNSET.
Message::Message(Message&& other) noexcept
        : m_type(other.m_type),
          m_payload(std::move(other.m_payload)),
          m_aligned_copy(std::move(other.m_aligned_copy)),
          m_root(other.m_root),
          m_shared(std::move(other.m_shared)) {
    other.m_type = UNSET;
    other.m_payload.reset();
    other.m_aligned_copy.clear();
    other.m_root = nullptr;
    other.m_shared.reset();
}

// Swaps all the state, so the bytes this message held live on in the other one until that is
// destroyed or reused. Assigning a message to itself changes nothing.
Message& Message::operator=(Message&& other) noexcept {
    std::swap(m_type, other.m_type);
    std::swap(m_payload, other.m_payload);
    std::swap(m_aligned_copy, other.m_aligned_copy);
    std::swap(m_root, other.m_root);
    std::swap(m_shared, other.m_shared);
    return *this;
}

// Forgets the root before the bytes it points into are released.
Message::~Message() {
    m_root = nullptr;
    m_aligned_copy.clear();
    m_aligned_copy.shrink_to_fit();
    m_payload.reset();
    m_shared.reset();
}

// Copies the bytes into a frame of its own, independent of this message. The root is not carried
// over because it points into the original bytes, so the copy is verified when it is first read,
// even if the original came from a builder.
Message Message::copy() const {
    Message result;
    result.m_type = m_type;
    if (m_payload && m_payload->size() > 0) {
        result.m_payload = std::make_unique<zmq::message_t>(m_payload->data(), m_payload->size());
    }
    return result;
}

// Gives a second message over the same bytes without copying them. The first call moves the
// payload into shared ownership and puts a frame over it in its place; later calls only add
// another frame and reference. Without a payload, only the type is passed on. Since the bytes are
// common to all sharers, none of them may change them.
Message Message::share() {
    Message result;
    result.m_type = m_type;
    if (!m_payload) {
        return result;
    }
    // The payload is swapped for a frame over the shared bytes, so that this message and its
    // sharers can each be sent or destroyed in any order.
    if (!m_shared) {
        const void* before = m_payload->data();
        auto shared = std::make_shared<zmq::message_t>();
        shared->move(*m_payload);
        try {
            m_payload = frame_over(shared);
        } catch (...) {
            m_payload->move(*shared);  // as it was
            throw;
        }
        m_shared = std::move(shared);
        // A very small frame keeps its bytes inside the frame object, so
        // moving it moves them.
        if (m_shared->data() != before && m_aligned_copy.empty()) {
            m_root = nullptr;
        }
    }
    result.m_payload = frame_over(m_shared);
    result.m_shared = m_shared;
    // The root points into the shared bytes unless it was read from an
    // aligned copy, which stays with this message.
    if (m_aligned_copy.empty()) {
        result.m_root = m_root;
    }
    return result;
}

bool Message::empty() const {
    return !m_payload;
}

std::size_t Message::size() const {
    return m_payload ? m_payload->size() : 0;
}

MessageType Message::get_type() const {
    return m_type;
}

// Hands the frame to ZeroMQ for sending and leaves this message empty with type UNSET. Without a
// payload, the output becomes a zero-length frame.
void Message::transfer_to_zmq(zmq::message_t& out) {
    if (!m_payload) {
        out.rebuild(static_cast<std::size_t>(0));
        return;
    }
    // For a shared payload, the moved frame carries its own reference, so resetting m_shared below
    // does not free bytes still waiting to be sent.
    out.move(*m_payload);
    m_type = UNSET;
    m_payload.reset();
    m_shared.reset();
    m_aligned_copy.clear();
    m_root = nullptr;
}

// Returns the verified root, which stays usable only while this message keeps its bytes. The first
// successful call stores it and later calls return it at once. The method is const but fills these
// caches, so a first call must not run at the same time as another use of the message.
const tarpon_ipc::MessageData* Message::get_message_data() const {
    if (!m_payload) {
        throw std::runtime_error(INVALID_MESSAGE_DATA);
    }
    if (m_root != nullptr) {
        return m_root;
    }
    const auto* data = static_cast<const std::uint8_t*>(m_payload->data());
    const std::size_t size = m_payload->size();
    // With an alignment of 16, a start address ending in hexadecimal 8 leaves remainder 8, and the
    // bytes are copied. The copy is made once and stays as long as the root may point into it.
    if (reinterpret_cast<std::uintptr_t>(data) % BUFFER_ALIGNMENT != 0) {
        if (m_aligned_copy.empty()) {
            m_aligned_copy.assign(data, data + size);
        }
        data = m_aligned_copy.data();
    }
    // A failure leaves the root unset, so a later call verifies again and throws again instead of
    // returning an unverified pointer.
    if (!verify_message_buffer(data, size)) {
        throw std::runtime_error(INVALID_MESSAGE_DATA);
    }
    m_root = tarpon_ipc::GetMessageData(data);
    return m_root;
}

// Gives 0.0.0 when no version can be read. This includes a buffer that is valid but whose content
// has no known type, because its message type is UNSET.
tarpon_ipc::ProtocolVersion Message::get_protocol_version() const {
    if (!m_payload || m_type == UNSET || m_type == INVALID_PROTOCOL) {
        return tarpon_ipc::ProtocolVersion(0, 0, 0);
    }
    const auto* version = get_message_data()->version();
    if (version == nullptr) {
        return tarpon_ipc::ProtocolVersion(0, 0, 0);
    }
    return *version;
}

// Maps the content to a message type. Configs and statistics have one type each; the other
// contents hold a number of their own that decides it. Unknown numbers give UNSET rather than an
// exception, so the caller must be ready for it.
MessageType Message::check_message_type(const tarpon_ipc::MessageData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    switch (data->content_type()) {
        case tarpon_ipc::Content_SimpleRequestData:
            return simple_request_type(data->content_as_SimpleRequestData());
        case tarpon_ipc::Content_SimpleReplyData:
            return simple_reply_type(data->content_as_SimpleReplyData());
        case tarpon_ipc::Content_ReadBlockData:
            return read_block_type(data->content_as_ReadBlockData());
        case tarpon_ipc::Content_ReadBatchData:
            return read_batch_type(data->content_as_ReadBatchData());
        case tarpon_ipc::Content_ConfigData:
            return RETURN_CONFIGS;
        case tarpon_ipc::Content_ServerStats:
            return RETURN_STATISTICS;
        default:
            return UNSET;
    }
}

// The reverse of the table search in the simple constructor. The number comes from the wire and
// verification does not limit it to known values, so it is checked before it is used as an index.
MessageType Message::simple_request_type(const tarpon_ipc::SimpleRequestData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    const auto value = static_cast<std::int32_t>(data->type());
    if (value < 0 || value >= static_cast<std::int32_t>(SIMPLE_REQUEST_KINDS.size())) {
        return UNSET;
    }
    return SIMPLE_REQUEST_KINDS[static_cast<std::size_t>(value)];
}

MessageType Message::simple_reply_type(const tarpon_ipc::SimpleReplyData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    const auto value = static_cast<std::int32_t>(data->type());
    if (value < 0 || value >= static_cast<std::int32_t>(SIMPLE_REPLY_KINDS.size())) {
        return UNSET;
    }
    return SIMPLE_REPLY_KINDS[static_cast<std::size_t>(value)];
}

// The block type holds both direction and position: 0 and 1 are the first and following raw blocks
// passed in, 2 and 3 the first and following called blocks returned.
MessageType Message::read_block_type(const tarpon_ipc::ReadBlockData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    switch (data->block_type()) {
        case 0:
            return PASS_FIRST_RAW_BLOCK;
        case 1:
            return PASS_NEXT_RAW_BLOCK;
        case 2:
            return RETURN_FIRST_CALLED_BLOCK;
        case 3:
            return RETURN_NEXT_CALLED_BLOCK;
        default:
            return UNSET;
    }
}

MessageType Message::read_batch_type(const tarpon_ipc::ReadBatchData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    switch (data->batch_type()) {
        case 0:
            return PASS_READ_BATCH;
        case 1:
            return RETURN_COMPLETED_BATCH;
        default:
            return UNSET;
    }
}

// Here the hint is the detached buffer itself, and deleting it also frees the bytes, so the data
// pointer is not needed.
void Message::free_builder_buffer(void* /*data*/, void* hint) {
    delete static_cast<flatbuffers::DetachedBuffer*>(hint);
}

// Moves the builder's finished buffer into the payload and sets the root and type from it. A
// failure to allocate or to create the frame is not thrown but leaves the message empty.
void Message::take_over_builder(flatbuffers::FlatBufferBuilder& builder) {
    // The detached buffer keeps the builder's allocator (and whether it owned
    // it); ZeroMQ releases it through free_builder_buffer once the message has
    // been sent, possibly on one of its own threads.
    auto* buffer = new (std::nothrow) flatbuffers::DetachedBuffer(builder.Release());
    if (buffer == nullptr) {
        return;
    }
    try {
        // From here on ZeroMQ owns the buffer and releases it through the callback; deleting it
        // here as well would free it twice.
        auto payload = std::make_unique<zmq::message_t>(buffer->data(), buffer->size(), &free_builder_buffer, buffer);
        m_payload = std::move(payload);
    } catch (...) {
        // ZeroMQ did not take the buffer: it is ours to release.
        delete buffer;
        m_payload.reset();
        m_type = UNSET;
        return;
    }
    // Our own builder lays every element out aligned in memory and writes
    // only valid tables: its root is kept without verifying (or copying) the
    // buffer again.
    m_root = tarpon_ipc::GetMessageData(m_payload->data());
    m_type = check_message_type(m_root);
}

// The code travels as the simple message's number, with no client id and no text.
Message create_query_request(QueryCode query_code) {
    CONTRACT_EXPECTS(query_code != QueryCode::undefined,
                     "The query code for a QUERY request message may not be undefined");
    return Message(QUERY, std::string(), static_cast<std::uint32_t>(query_code), std::string());
}

// The inverse of create_query_request for a received message: 0 reads as undefined, 1 as
// server_internal_state, and any other number, such as 7, as invalid.
QueryCode get_query_code(const Message& message) {
    CONTRACT_EXPECTS(message.get_type() == QUERY, "Can only extract query code from a QUERY message");
    const auto* request = message.get_message_data()->content_as_SimpleRequestData();
    const std::uint32_t value = request == nullptr ? 0 : request->value();
    if (value == 0) {
        return QueryCode::undefined;
    }
    return value == 1 ? QueryCode::server_internal_state : QueryCode::invalid;
}

// Written into each simple message built here; raising it changes what peers read from
// get_protocol_version.
tarpon_ipc::ProtocolVersion current_version() {
    static const tarpon_ipc::ProtocolVersion VERSION(23, 0, 0);
    return VERSION;
}

// Joins the three parts with dots, giving "23.0.0".
std::string current_version_as_string() {
    const tarpon_ipc::ProtocolVersion version = current_version();
    return std::to_string(version.major_version()) + "." + std::to_string(version.minor_version()) + "." +
           std::to_string(version.patch_version());
}

// Each call creates a new context. Sockets that talk over inproc must come from the same one, so
// the caller has to keep the returned pointer and pass it around.
std::shared_ptr<zmq::context_t> get_process_zmq_context() {
    constexpr int IO_THREADS = 1;
    constexpr int MAX_SOCKETS = 1023;
    return std::make_shared<zmq::context_t>(IO_THREADS, MAX_SOCKETS);
}

}  // namespace ipc_tools
