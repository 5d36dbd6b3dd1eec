/*
 * The content builders write at most one content table into a local FlatBufferBuilder and pass it
 * to finish_message, which wraps it in a MessageData root and returns a copy of the bytes. That
 * copy outlives the builder, so a test can alter or shorten it before frame_of puts it into a
 * frame or receive turns it into a Message. Message, reply and content types come in as plain
 * integers and are cast to the schema's enums, so numbers outside the enums can be built too.
 */
#pragma once

// Builders for wire buffers in tests: finished MessageData buffers with chosen
// content, copied into malloc'd storage (16-byte aligned) or into ZeroMQ frames.

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wire_test {

// The builder must be finished first, since GetBufferPointer asserts it. FlatBuffers fills its
// storage from the end, so the copy starts at that pointer and not at the start of the allocation.
inline std::vector<std::uint8_t> bytes_of(const flatbuffers::FlatBufferBuilder& builder) {
    const std::uint8_t* data = builder.GetBufferPointer();
    return std::vector<std::uint8_t>(data, data + builder.GetSize());
}

// Finishes a MessageData around `content` of the given union type.
inline std::vector<std::uint8_t> finish_message(flatbuffers::FlatBufferBuilder& builder, std::uint8_t content_type,
                                                flatbuffers::Offset<void> content, bool with_version = true,
                                                const std::string& client_id = std::string()) {
    if (with_version) {
        ipc_tools::finish_message_data(builder, client_id, static_cast<tarpon_ipc::Content>(content_type), content);
        return bytes_of(builder);
    }
    // A buffer without a version: only tests need one.
    const auto client = client_id.empty() ? flatbuffers::Offset<flatbuffers::String>()
                                          : builder.CreateString(client_id);
    // The nullptr takes the version's place and leaves that field out. An empty client_id gives a
    // null offset, which leaves its field out in the same way.
    tarpon_ipc::FinishMessageDataBuffer(builder, tarpon_ipc::CreateMessageData(builder, nullptr, client,
                                                    static_cast<tarpon_ipc::Content>(content_type), content));
    return bytes_of(builder);
}

inline std::vector<std::uint8_t> simple_request(std::int32_t type, std::uint32_t value = 0) {
    flatbuffers::FlatBufferBuilder builder;
    const auto content =
            tarpon_ipc::CreateSimpleRequestData(builder, static_cast<tarpon_ipc::SimpleRequestType>(type), value);
    return finish_message(builder, tarpon_ipc::Content_SimpleRequestData, content.Union());
}

inline std::vector<std::uint8_t> simple_reply(std::int32_t type, const std::string& text = std::string()) {
    flatbuffers::FlatBufferBuilder builder;
    // Strings must be written before the table that refers to them is started, as FlatBuffers does
    // not allow nesting. An empty text leaves the field out, so text() reads back as null, not as
    // "".
    const auto text_offset = text.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(text);
    const auto content = tarpon_ipc::CreateSimpleReplyData(
            builder, static_cast<tarpon_ipc::SimpleReplyType>(type), 0, text_offset);
    return finish_message(builder, tarpon_ipc::Content_SimpleReplyData, content.Union());
}

// Apart from the type nothing is set, so strings, vectors and nested tables of the block read back
// as null.
inline std::vector<std::uint8_t> read_block(std::int32_t block_type) {
    flatbuffers::FlatBufferBuilder builder;
    const auto content = tarpon_ipc::CreateReadBlockData(builder, block_type);
    return finish_message(builder, tarpon_ipc::Content_ReadBlockData, content.Union());
}

inline std::vector<std::uint8_t> read_batch(std::int32_t batch_type) {
    flatbuffers::FlatBufferBuilder builder;
    const auto content = tarpon_ipc::CreateReadBatchData(builder, batch_type);
    return finish_message(builder, tarpon_ipc::Content_ReadBatchData, content.Union());
}

inline std::vector<std::uint8_t> config_data() {
    flatbuffers::FlatBufferBuilder builder;
    const auto content = tarpon_ipc::CreateConfigData(builder);
    return finish_message(builder, tarpon_ipc::Content_ConfigData, content.Union());
}

inline std::vector<std::uint8_t> server_stats() {
    flatbuffers::FlatBufferBuilder builder;
    const auto content = tarpon_ipc::CreateServerStats(builder);
    return finish_message(builder, tarpon_ipc::Content_ServerStats, content.Union());
}

// A content type byte without a content value.
inline std::vector<std::uint8_t> content_type_without_value(std::uint8_t content_type) {
    flatbuffers::FlatBufferBuilder builder;
    return finish_message(builder, content_type, flatbuffers::Offset<void>());
}

// The frame gets its own copy, so `bytes` may change or go away afterwards.
inline zmq::message_t frame_of(const std::vector<std::uint8_t>& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

inline ipc_tools::Message receive(const std::vector<std::uint8_t>& bytes) {
    return ipc_tools::Message(frame_of(bytes));
}

}  // namespace wire_test
