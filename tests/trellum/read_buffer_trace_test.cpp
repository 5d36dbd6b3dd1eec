// The barcode-metadata check of the read buffer: a diagnostic written only to
// its own high-frequency trace domain. Trace domains are resolved once per
// process, so this check has an executable of its own.

#include "trellum/read_buffer.h"

#include "read_buffer_test_reads.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace tracing = common::diagnostics::tracing;
using namespace read_buffer_test;
using interfaces::ReadHolder;
using trellum::BufferQueueReadsResult;
using trellum::ReadBuffer;

// Used twice: to switch the domain on, and to find where the text starts in each captured line.
const std::string DOMAIN = "hftrace::trellum::ReadBuffer::MetadataValidationTrace";

// Captures trace lines in memory for the length of one test. The writer and `texts()` share
// `m_lines` under `m_mutex`.
class MetadataValidation : public ::testing::Test {
protected:
    void SetUp() override {
        // The writer captures `this`, so it must not outlive the fixture; `TearDown` replaces it
        // with an empty one.
        tracing::testability::set_custom_trace_writer([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        tracing::testability::set_enabled_trace_domains(DOMAIN);
    }
    void TearDown() override {
        tracing::testability::set_custom_trace_writer({});
        tracing::flush();
    }
    // The text of each line written so far.
    std::vector<std::string> texts() {
        // Flushing has to come before the lock is taken. The writer locks the same non-recursive
        // mutex, so lines delivered while it was held here could not be stored.
        tracing::flush();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> texts;
        const std::string marker = "validate_and_trace_metadata [TRACE]  ";
        for (const auto& line : m_lines) {
            const auto at = line.find(DOMAIN + "::" + marker);
            // Cuts off everything up to the end of the marker; the 2 is the length of the "::"
            // between domain and marker. A line without the marker is kept whole, so an unexpected
            // one shows up in the comparison.
            texts.push_back(at == std::string::npos ? line : line.substr(at + DOMAIN.size() + 2 + marker.size()));
        }
        return texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(MetadataValidation, NamesTheFirstBarcodeKeyThatDisagreesWithBarcodeArrangement) {
    ReadBuffer buffer;
    buffer.set_max_input_queue_size(10);

    ReadHolder consistent = make_read(1, 500);
    ASSERT_EQ(buffer.queue_read(consistent, 0), BufferQueueReadsResult::queued);

    // The arrangement and kit are present but the variant is not, so the variant is the key named.
    ReadHolder missing = make_read(2, 500);
    missing.metadata.insert("barcode_arrangement", std::string("barcode01"));
    missing.metadata.insert("barcode_kit", std::string("kit"));
    ASSERT_EQ(buffer.queue_read(missing, 0), BufferQueueReadsResult::queued);

    ReadHolder unexpected = make_read(3, 50);
    unexpected.metadata.insert("barcode_rear_score", 0.5f);
    unexpected.metadata.insert("read_id", 7);  // not text: reported as unknown
    ASSERT_EQ(buffer.queue_read(unexpected, 0), BufferQueueReadsResult::queued);

    // Comparing the full list also proves that the first read, which has no barcode keys added,
    // wrote nothing. The failure count runs on across reads, 1 and then 2, and a failed check does
    // not stop a read from being queued.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                      "Queuing read to be sent to the server. Missing metadata key, barcode_arrangement is present "
                      "but barcode_variant is missing. Read ID: read-2, Read tag: 2, failed validation count: 1",
                      "Read placed directly on output queue without sending to server. Unexpected metadata key, "
                      "barcode_arrangement is missing but barcode_rear_score is present. Read ID: unknown, Read tag: "
                      "3, failed validation count: 2",
              }));
}

}  // namespace
