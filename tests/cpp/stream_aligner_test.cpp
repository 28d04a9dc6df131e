// tests/cpp/stream_aligner_test.cpp: the aligner's re-chunking and the hand-over of its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "stream/core/byte_array.hpp"
#include "stream/core/stream_aligner.hpp"

namespace {

using pytarn::KeptBytes;
using pytarn::StreamAligner;
using Bytes = std::vector<std::uint8_t>;

/// What the aligner handed on: a view as the bytes it showed and where they were, an error as
/// its text, the end as "end".
struct Delivery {
    std::string kind;
    Bytes bytes;
    const std::uint8_t* data = nullptr;
    std::string text;
    std::uint64_t length = 0;
};

/// A chunk that claims 2**63 + 8 bytes and has 16.
constexpr std::uint64_t lying_length = (std::uint64_t{1} << 63) + 8;

/// Records every delivery; may take over the bytes of the views whose index it is told.
struct DeliveryRecorder {
    std::vector<Delivery>* deliveries;
    // Points at the fixture's pointer and not at the aligner, because the recorder is an argument
    // of the aligner's constructor and so exists before it.
    StreamAligner** lender;
    std::vector<std::size_t> keep;  // indices of the deliveries whose bytes it keeps
    std::vector<KeptBytes>* kept;

    void operator()(tarn::StreamEvent& event) {
        if (auto* view = std::get_if<tarn::BorrowedView>(&event)) {
            // A view of a lying chunk is recorded by its place and length only.
            const bool real = view->length < lying_length;
            deliveries->push_back({"view", real ? Bytes(view->data, view->data + view->length) : Bytes(),
                                   view->data, {}, view->length});
            if (std::find(keep.begin(), keep.end(), deliveries->size() - 1) != keep.end()) {
                kept->push_back((*lender)->lend(*view));
            }
        } else if (auto* text = std::get_if<tarn::ErrorText>(&event)) {
            deliveries->push_back({"error", {}, nullptr, *text});
        } else if (std::holds_alternative<tarn::EndOfStream>(event)) {
            deliveries->push_back({"end", {}, nullptr, {}});
        } else {
            deliveries->push_back({"owned chunk", {}, nullptr, {}});
        }
    }
};

class AlignerFixture {
public:
    explicit AlignerFixture(std::uint64_t alignment, std::vector<std::size_t> keep = {})
        : aligner_(alignment, tarn::make_stream_callback(std::make_unique<DeliveryRecorder>(
                                  DeliveryRecorder{&deliveries, &self_, std::move(keep), &kept}))) {
        self_ = &aligner_;
    }

    /// Sends an owned chunk carrying the next `length` bytes of the counting stream 0, 1, 2...
    tarn::StreamEvent chunk(std::size_t length) {
        auto* data = new std::uint8_t[length];
        // Values wrap at 256, as they do in `counting`, so the two agree at any offset.
        std::iota(data, data + length, static_cast<std::uint8_t>(sent_));
        sent_ += length;
        tarn::StreamEvent event(tarn::OwnedChunk(&pytarn::release_byte_array, data, length));
        aligner_(event);
        // Handed back so that a test can see what the aligner left in the event. A caller that
        // ignores it releases the bytes at the end of its statement, which is why tests that
        // compare chunk addresses keep it.
        return event;
    }

    void send(tarn::StreamEvent event) { aligner_(event); }

    /// Sends an owned chunk of 16 real bytes (0xEE) that claims `lying_length`; it carries no
    /// bytes of the counting stream.
    tarn::StreamEvent lying_chunk() {
        auto* data = new std::uint8_t[16];
        std::fill_n(data, 16, std::uint8_t{0xEE});
        tarn::StreamEvent event(tarn::OwnedChunk(&pytarn::release_byte_array, data, lying_length));
        aligner_(event);
        return event;
    }

    // The bytes expected at stream offset `from`: counting(4, 2) is {4, 5}.
    static Bytes counting(std::size_t from, std::size_t length) {
        Bytes bytes(length);
        std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(from));
        return bytes;
    }

    std::vector<Delivery> deliveries;
    std::vector<KeptBytes> kept;

private:
    StreamAligner* self_ = nullptr;
    StreamAligner aligner_;
    std::size_t sent_ = 0;
};

struct AlignedCase {
    const char* name;
    std::uint64_t alignment;
    std::vector<std::size_t> chunks;
    // A view may span several blocks: with alignment 4, one chunk of 10 gives a view of 8, and the
    // 2 left over come when the stream ends.
    std::vector<std::size_t> view_lengths;  // in order; the last may be the remainder at the end
};

class AlignedStream : public testing::TestWithParam<AlignedCase> {};

TEST_P(AlignedStream, DeliversEveryByteOnceInWholeBlocks) {
    const AlignedCase& param = GetParam();
    AlignerFixture stream(param.alignment);
    for (std::size_t length : param.chunks) {
        stream.chunk(length);
    }
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));

    // One more than the views, for the end. It is an ASSERT because the loop below indexes
    // `deliveries` by the expected count.
    ASSERT_EQ(stream.deliveries.size(), param.view_lengths.size() + 1);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < param.view_lengths.size(); ++i) {
        const Delivery& delivery = stream.deliveries[i];
        EXPECT_EQ(delivery.kind, "view");
        // Comparing with the counting stream at a running offset catches lost, repeated and
        // reordered bytes alike.
        EXPECT_EQ(delivery.bytes, AlignerFixture::counting(offset, param.view_lengths[i])) << i;
        offset += param.view_lengths[i];
    }
    EXPECT_EQ(stream.deliveries.back().kind, "end");
}

// In the first case, the second chunk gives 1 byte to complete a block and leaves 2, and the third
// gives 2 and shows its other 4 directly. Where the chunks end on a block boundary, no empty view
// comes before the end. The view lengths of a case must add up to its chunk lengths, and its name
// must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedStream,
    testing::Values(AlignedCase{"three_three_six", 4, {3, 3, 6}, {4, 4, 4}},
                    AlignedCase{"one_chunk_of_ten", 4, {10}, {8, 2}},
                    AlignedCase{"alignment_one", 1, {5, 1, 7}, {5, 1, 7}},
                    AlignedCase{"empty_chunks_change_nothing", 4, {0, 2, 0, 2, 0}, {4}},
                    AlignedCase{"chunk_completes_block_exactly", 4, {1, 3, 4}, {4, 4}},
                    AlignedCase{"short_chunks_fill_one_block", 8, {3, 3, 3}, {8, 1}}),
    [](const testing::TestParamInfo<AlignedCase>& info) { return std::string(info.param.name); });

TEST(StreamAligner, ViewsComeFromTheBlockBufferOrStraightFromTheChunk) {
    AlignerFixture stream(4);
    stream.chunk(3);
    stream.chunk(3);
    // Kept alive so that its address can still be compared below.
    auto third = stream.chunk(6);
    const auto& chunk = std::get<tarn::OwnedChunk>(third);
    ASSERT_EQ(stream.deliveries.size(), 3u);
    // Blocks completed from two chunks are copies in the one block buffer; the whole block
    // after them is shown where it is.
    EXPECT_EQ(stream.deliveries[0].data, stream.deliveries[1].data);
    EXPECT_NE(stream.deliveries[1].data, chunk.data);
    // The first 2 bytes went to complete the second block, so the direct view starts at offset 2.
    EXPECT_EQ(stream.deliveries[2].data, chunk.data + 2);
}

TEST(StreamAligner, AnErrorBetweenChunksPassesAtOnceAndLeavesThePartialBlock) {
    AlignerFixture stream(4);
    stream.chunk(3);
    stream.send(tarn::StreamEvent(std::string("device hiccup")));
    // The 3 bytes before the error are still held, so the error is the only delivery so far.
    ASSERT_EQ(stream.deliveries.size(), 1u);
    EXPECT_EQ(stream.deliveries[0].kind, "error");
    EXPECT_EQ(stream.deliveries[0].text, "device hiccup");
    // One byte completes the held block and the other 4 form a block of their own, so nothing is
    // left over for the end.
    stream.chunk(5);
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));
    ASSERT_EQ(stream.deliveries.size(), 4u);
    EXPECT_EQ(stream.deliveries[1].bytes, AlignerFixture::counting(0, 4));
    EXPECT_EQ(stream.deliveries[2].bytes, AlignerFixture::counting(4, 4));
    EXPECT_EQ(stream.deliveries[3].kind, "end");
}

TEST(StreamAligner, BorrowedViewsAreRechunkedLikeOwnedChunks) {
    AlignerFixture stream(4);
    Bytes bytes = AlignerFixture::counting(0, 6);
    stream.send(tarn::StreamEvent(tarn::BorrowedView{bytes.data(), 6}));
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));
    ASSERT_EQ(stream.deliveries.size(), 3u);
    // The whole block is shown in the sender's own memory; only the 2 bytes after it wait for the
    // end.
    EXPECT_EQ(stream.deliveries[0].data, bytes.data());
    EXPECT_EQ(stream.deliveries[1].bytes, AlignerFixture::counting(4, 2));
}

TEST(StreamAligner, RefusesAlignmentZero) {
    // The recorder's pointers are null here, which is fine because no event ever reaches it.
    auto next = tarn::make_stream_callback(std::make_unique<DeliveryRecorder>());
    // std::move only casts, so `next` stays full as long as the constructor refuses before it
    // takes the callback over.
    EXPECT_THROW(StreamAligner(0, std::move(next)), std::invalid_argument);
    EXPECT_TRUE(next) << "the next callback stays with the caller";
}

TEST(StreamAligner, LendingTheBlockLeavesItUnchangedAndTheStreamGoesOnWithAFreshOne) {
    AlignerFixture stream(4, {0});  // keeps the first block, completed from chunks of 3 and 3
    stream.chunk(3);
    stream.chunk(3);
    stream.chunk(6);
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));
    ASSERT_EQ(stream.kept.size(), 1u);
    const KeptBytes& lent = stream.kept[0];
    EXPECT_EQ(lent.data, stream.deliveries[0].data);
    // Read after the later blocks have passed, so a buffer that was still in use would show other
    // bytes here.
    EXPECT_EQ(Bytes(lent.data, lent.data + 4), AlignerFixture::counting(0, 4));
    // The owner holds the very address that was shown, so the block was handed over without a
    // copy.
    EXPECT_EQ(lent.owner.data, lent.data);
    ASSERT_EQ(stream.deliveries.size(), 4u);
    EXPECT_NE(stream.deliveries[1].data, lent.data);
    EXPECT_EQ(stream.deliveries[1].bytes, AlignerFixture::counting(4, 4));
    EXPECT_EQ(stream.deliveries[2].bytes, AlignerFixture::counting(8, 4));
}

TEST(StreamAligner, LendingAChunksViewMovesTheChunkOutOfItsEvent) {
    AlignerFixture stream(4, {0});  // keeps the first view: 8 bytes straight out of the chunk
    // The view is lent in the middle of this call, before the aligner is done with the chunk: the
    // last 2 bytes must still be held back and arrive at the end.
    auto event = stream.chunk(10);
    const auto& chunk = std::get<tarn::OwnedChunk>(event);
    EXPECT_EQ(chunk.data, nullptr) << "the event no longer releases the bytes";
    ASSERT_EQ(stream.kept.size(), 1u);
    EXPECT_EQ(stream.kept[0].data, stream.deliveries[0].data);
    EXPECT_EQ(Bytes(stream.kept[0].data, stream.kept[0].data + 8), AlignerFixture::counting(0, 8));
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));
    ASSERT_EQ(stream.deliveries.size(), 3u);
    EXPECT_EQ(stream.deliveries[1].bytes, AlignerFixture::counting(8, 2));
}

TEST(StreamAligner, LendingASendersViewCopiesIt) {
    AlignerFixture stream(2, {0});
    Bytes bytes = AlignerFixture::counting(0, 4);
    // Alignment 2 makes all 4 bytes one view into the sender's memory. The aligner does not own
    // that memory, so lending has to copy where it could otherwise hand over.
    stream.send(tarn::StreamEvent(tarn::BorrowedView{bytes.data(), 4}));
    ASSERT_EQ(stream.kept.size(), 1u);
    EXPECT_NE(stream.kept[0].data, bytes.data());
    EXPECT_EQ(Bytes(stream.kept[0].data, stream.kept[0].data + 4), bytes);
}

struct LyingCase {
    std::uint64_t alignment;
    std::size_t before;  // bytes buffered when the lying chunk comes
    bool kept;           // the receiver takes the lying chunk's view over
    friend void PrintTo(const LyingCase& c, std::ostream* out) {
        *out << "alignment " << c.alignment << ", " << c.before << " bytes before" << (c.kept ? ", kept" : "");
    }
};

class LyingChunk : public testing::TestWithParam<LyingCase> {};

// Under the sanitizers a read of the lying chunk past its 16 bytes fails the test.
TEST_P(LyingChunk, IsHandedOnWholeAndUntouchedAndTheStreamGoesOnWithoutIt) {
    const LyingCase& param = GetParam();
    AlignerFixture stream(param.alignment, param.kept ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    stream.chunk(param.before);
    auto lying = stream.lying_chunk();
    stream.chunk(2 * param.alignment);
    stream.send(tarn::StreamEvent(tarn::EndOfStream{}));

    ASSERT_FALSE(stream.deliveries.empty());
    const Delivery& whole = stream.deliveries[0];
    EXPECT_EQ(whole.kind, "view");
    EXPECT_EQ(whole.length, lying_length);
    const auto& chunk = std::get<tarn::OwnedChunk>(lying);
    if (param.kept) {
        ASSERT_EQ(stream.kept.size(), 1u);
        EXPECT_EQ(chunk.data, nullptr) << "the kept view took the chunk over";
        EXPECT_EQ(stream.kept[0].data, whole.data);
        EXPECT_EQ(stream.kept[0].owner.data, whole.data);
    } else {
        EXPECT_EQ(chunk.data, whole.data);
    }
    // The other bytes arrive as if the lying chunk had not come.
    Bytes rest;
    for (std::size_t i = 1; i + 1 < stream.deliveries.size(); ++i) {
        const Delivery& delivery = stream.deliveries[i];
        EXPECT_EQ(delivery.kind, "view");
        if (i + 2 < stream.deliveries.size()) {
            EXPECT_EQ(delivery.bytes.size() % param.alignment, 0u) << i;
        }
        rest.insert(rest.end(), delivery.bytes.begin(), delivery.bytes.end());
    }
    EXPECT_EQ(rest, AlignerFixture::counting(0, param.before + 2 * param.alignment));
    EXPECT_EQ(stream.deliveries.back().kind, "end");
}

// 2**63 + 8 is a multiple of 1, 2, 4 and 8 only: the others leave a remainder that the
// aligner would otherwise copy from the end the chunk claims.
INSTANTIATE_TEST_SUITE_P(Alignments, LyingChunk, testing::Values(
    LyingCase{1, 0, false}, LyingCase{4, 0, false}, LyingCase{3, 0, false}, LyingCase{5, 0, false},
    LyingCase{1000, 0, false}, LyingCase{3, 2, false}, LyingCase{1000, 999, false},
    LyingCase{5, 0, true}, LyingCase{1000, 1, true}));

}  // namespace
