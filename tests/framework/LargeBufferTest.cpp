// The large buffers of a capture: a released buffer serves the next one of
// its size (a camera's reconnect) without a new mapping, zeroed when asked,
// and what is kept for reuse stays within its bounds.
#include <mxpeg/LargeBuffer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using mx::LargeBuffer;

// Sizes no other code of this process asks for.
constexpr std::size_t kOdd = 921'600 + 123;

TEST(LargeBuffer, AReleasedBufferServesTheNextOfItsSizeZeroedWhenAsked) {
    LargeBuffer::dropSpares();
    const LargeBuffer::Stats start = LargeBuffer::stats();

    LargeBuffer::Ptr first = LargeBuffer::allocate(kOdd, true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(std::all_of(first.get(), first.get() + kOdd, [](auto b) { return b == 0; }));
    std::memset(first.get(), 0xAB, kOdd);
    const std::uint8_t* const address = first.get();
    first.reset();
    EXPECT_EQ(LargeBuffer::stats().spares, start.spares + 1);

    // Same size in pages: the spare, cleared.
    LargeBuffer::Ptr again = LargeBuffer::allocate(kOdd - 100, true);
    EXPECT_EQ(again.get(), address);
    EXPECT_TRUE(std::all_of(again.get(), again.get() + kOdd - 100, [](auto b) { return b == 0; }));
    // Another size: a mapping of its own, never the spare of another size.
    LargeBuffer::Ptr other = LargeBuffer::allocate(2 * kOdd, false);
    EXPECT_NE(other.get(), again.get());

    const LargeBuffer::Stats now = LargeBuffer::stats();
    EXPECT_EQ(now.mapped - start.mapped, 2u);
    EXPECT_EQ(now.reused - start.reused, 1u);
    EXPECT_EQ(now.liveBuffers - start.liveBuffers, 2u);
    again.reset();
    other.reset();
    EXPECT_EQ(LargeBuffer::stats().liveBuffers, start.liveBuffers);

    // Unzeroed reuse keeps what was there (no clearing work when not asked).
    LargeBuffer::Ptr dirty = LargeBuffer::allocate(kOdd, false);
    std::memset(dirty.get(), 0x5A, kOdd);
    const std::uint8_t* const dirtyAddress = dirty.get();
    dirty.reset();
    LargeBuffer::Ptr reused = LargeBuffer::allocate(kOdd, false);
    ASSERT_EQ(reused.get(), dirtyAddress);
    EXPECT_EQ(reused[kOdd - 1], 0x5A);
}

TEST(LargeBuffer, SparesStayWithinTheirCountAndBytesOldestGoingFirst) {
    LargeBuffer::dropSpares();
    // More buffers than spares are kept: the last ones released stay.
    {
        std::vector<LargeBuffer::Ptr> many;
        for (std::size_t i = 0; i < LargeBuffer::kMaxSpares + 8; ++i) {
            many.push_back(LargeBuffer::allocate(4096 * (i + 1), false));
        }
        const std::uint8_t* const newest = many.back().get();
        for (LargeBuffer::Ptr& p : many) {
            p.reset(); // released in order, the last one last
        }
        EXPECT_EQ(LargeBuffer::stats().spares, LargeBuffer::kMaxSpares);
        LargeBuffer::Ptr back = LargeBuffer::allocate(4096 * (LargeBuffer::kMaxSpares + 8), false);
        EXPECT_EQ(back.get(), newest);
        // The first ones released were given back to the system.
        const auto mapped = LargeBuffer::stats().mapped;
        LargeBuffer::Ptr first = LargeBuffer::allocate(4096, false);
        EXPECT_EQ(LargeBuffer::stats().mapped, mapped + 1);
    }
    // Bytes: a third buffer of 48 MiB pushes the oldest out; one above the
    // bound is never kept. (Mapped, never touched: no memory is used.)
    LargeBuffer::dropSpares();
    constexpr std::size_t k48 = std::size_t{48} << 20;
    {
        LargeBuffer::Ptr a = LargeBuffer::allocate(k48, false);
        LargeBuffer::Ptr b = LargeBuffer::allocate(k48, false);
        LargeBuffer::Ptr c = LargeBuffer::allocate(k48, false);
        LargeBuffer::Ptr huge = LargeBuffer::allocate(LargeBuffer::kMaxSpareBytes + 4096, false);
    }
    const LargeBuffer::Stats kept = LargeBuffer::stats();
    EXPECT_LE(kept.spareBytes, LargeBuffer::kMaxSpareBytes);
    EXPECT_EQ(kept.spares, 2u);
    EXPECT_GE(kept.spareBytes, 2 * k48);
    LargeBuffer::dropSpares();
    EXPECT_EQ(LargeBuffer::stats().spares, 0u);
    EXPECT_EQ(LargeBuffer::stats().spareBytes, 0u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer does not know these buffers; they are marked for it, so an
// overrun (also of a buffer that ends on a page boundary) and a use after
// release are still reported.
TEST(LargeBufferDeathTest, OverrunsAndUsesAfterReleaseAreReported) {
    for (const std::size_t size : {kOdd, std::size_t{4} << 20}) {
        EXPECT_DEATH(
            {
                LargeBuffer::Ptr p = LargeBuffer::allocate(size, false);
                volatile std::uint8_t* bytes = p.get();
                bytes[size] = 1;
            },
            "AddressSanitizer")
            << size;
    }
    EXPECT_DEATH(
        {
            LargeBuffer::Ptr p = LargeBuffer::allocate(kOdd, false);
            volatile std::uint8_t* bytes = p.get();
            p.reset(); // a spare now
            bytes[0] = 1;
        },
        "AddressSanitizer");
}
#endif

TEST(LargeBuffer, ThreadsThatTakeAndReleaseNeverShareABuffer) {
    LargeBuffer::dropSpares();
    const std::size_t live = LargeBuffer::stats().liveBuffers;
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<int> corrupted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            for (int r = 0; r < kRounds; ++r) {
                // Two sizes, so that buffers move between the threads.
                LargeBuffer::Ptr p = LargeBuffer::allocate(kOdd + 4096 * (r % 2), false);
                std::memset(p.get(), t + 1, 4096);
                std::this_thread::yield();
                if (std::any_of(p.get(), p.get() + 4096, [t](auto b) { return b != t + 1; })) {
                    corrupted[static_cast<std::size_t>(t)] += 1;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(corrupted, std::vector<int>(kThreads, 0));
    EXPECT_EQ(LargeBuffer::stats().liveBuffers, live);
}

} // namespace
