// The manifest reader's memory grows with its input, whatever the input's shape: hostile manifests
// of 20, 60 and 150 KB are read with the heap's peak measured in-process. This test is a program of
// its own because it replaces the global allocation functions to count the bytes in use.
#include "vonu/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Bytes currently held through the replaced operator new, counted with malloc_usable_size.
// Allocator rounding is therefore included, and delete can subtract the exact amount without
// knowing the requested size.
std::atomic<std::size_t> g_in_use{0};
// Highest g_in_use seen since the test last stored a baseline into it; read right after one parse,
// it gives that parse's high-water mark.
std::atomic<std::size_t> g_peak{0};

// Turns a null from malloc into std::bad_alloc, as operator new must, then records the block.
void* counted(void* block) {
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // fetch_add returns the old total, so adding the size again gives the total including this
    // block.
    const auto now = g_in_use.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    auto peak = g_peak.load();
    // compare_exchange_weak reloads peak when it fails, so the loop ends once this thread stored
    // now or another thread stored a value at least as large.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

// Ignores null, as delete must, and subtracts the same usable size counted() added, so each block
// from these operators nets to zero once freed.
void release(void* block) noexcept {
    if (block != nullptr) {
        g_in_use.fetch_sub(malloc_usable_size(block));
        std::free(block);
    }
}

} // namespace

// A zero-byte request becomes one byte, so new returns a distinct block instead of whatever
// malloc(0) yields.
void* operator new(std::size_t size) {
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size) {
    return counted(std::malloc(size == 0 ? 1 : size));
}
// aligned_alloc needs the size to be a multiple of the alignment, so the size is rounded up: 40
// bytes at alignment 32 becomes (40 + 31) & ~31 = 64.
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(
        std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) &
                                                                ~(static_cast<std::size_t>(align) - 1)));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
// Each of these delete forms, sized or aligned, goes to release; the extra arguments are not
// needed because malloc_usable_size recovers the size and free accepts blocks from both malloc and
// aligned_alloc.
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}

namespace vonu::updater {
namespace {

// `open` repeated, then `middle`, then `close` repeated, to about `size` bytes in all.
std::string nested(std::size_t size, const std::string& prefix, const std::string& open,
                   const std::string& middle, const std::string& close, const std::string& suffix) {
    // The arithmetic is unsigned, so size must be at least the fixed parts' total. Each level
    // costs one open plus one close: size 20,000 with one-byte brackets and empty ends gives
    // 10,000 levels.
    const auto levels = (size - prefix.size() - middle.size() - suffix.size()) / (open.size() + close.size());
    std::string text = prefix;
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += middle;
    for (std::size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text + suffix;
}

// `item` repeated, separated by commas, inside `prefix` and `suffix`, to about `size` bytes.
std::string wide(std::size_t size, const std::string& prefix, const std::string& item,
                 const std::string& suffix, bool numbered = false) {
    std::string text = prefix;
    // Items are added while one more item, the suffix and an 8-byte allowance for the comma still
    // fit, so the text ends near size.
    for (std::size_t i = 0; text.size() + item.size() + suffix.size() + 8 < size; ++i) {
        if (i > 0) {
            text += ',';
        }
        // numbered wraps each item as "kN": item, giving distinct object keys; otherwise the item
        // goes in as is, which for repeated_keys_in_an_ignored_object repeats one key.
        text += numbered ? "\"k" + std::to_string(i) + "\":" + item : item;
    }
    return text + suffix;
}

struct Shape {
    std::string name;
    std::string (*make)(std::size_t size);
    // Empty when the manifest is read; otherwise the error it gets.
    std::string error;
};

const std::string too_deep = "the update manifest nests deeper than 64 levels";
const std::string head = R"({"version":"0.0.2","url":"https://example.test/p","signature":"c2ln","x":)";

// The first five shapes nest deeply and must fail with too_deep, unclosed_nesting included, so
// depth is reported before the missing closers; the last five are wide but shallow and must be
// read.
const Shape shapes[] = {
    {"nested_arrays_in_an_ignored_field", [](std::size_t n) { return nested(n, head, "[", "", "]", "}"); },
     too_deep},
    {"nested_arrays_as_the_document", [](std::size_t n) { return nested(n, "", "[", "", "]", ""); },
     too_deep},
    {"nested_objects_in_an_ignored_field",
     [](std::size_t n) { return nested(n, head, R"({"a":)", "1", "}", "}"); }, too_deep},
    {"nested_objects_in_a_platform_entry",
     [](std::size_t n) {
         return nested(n, R"({"version":"0.0.2","platforms":{"linux-x86_64":)", R"({"url":)", "1", "}", "}}");
     },
     too_deep},
    {"unclosed_nesting", [](std::size_t n) { return head + std::string(n - head.size(), '['); }, too_deep},
    {"wide_array_of_empty_arrays", [](std::size_t n) { return wide(n, head + "[", "[]", "]}"); }, ""},
    {"wide_array_of_shallow_nests",
     [](std::size_t n) { return wide(n, head + "[", nested(100, "", "[", "", "]", ""), "]}"); }, ""},
    {"many_keys", [](std::size_t n) { return wide(n, head + "{", "{}", "}}", true); }, ""},
    {"many_platforms",
     [](std::size_t n) {
         // Numbered keys k0, k1 and so on each hold a complete entry, and parse_manifest must
         // still succeed although no key names a real platform.
         return wide(n, R"({"version":"0.0.2","platforms":{)",
                     R"({"url":"https://e.test/p","signature":"s"})", "}}", true);
     },
     ""},
    {"repeated_keys_in_an_ignored_object",
     [](std::size_t n) { return wide(n, head + "{", R"("u":1)", "}}"); }, ""},
};

TEST(UpdaterManifestMemory, GrowsWithTheInputAndNothingIsThrown) {
    for (const auto& shape : shapes) {
        for (const std::size_t size : {20'000U, 60'000U, 150'000U}) {
            SCOPED_TRACE(shape.name + " of " + std::to_string(size) + " bytes");
            // Built before the baseline, so the body's own buffer is not counted.
            const std::string body = shape.make(size);
            const auto before = g_in_use.load();
            g_peak.store(before);
            // std::expected needs an initial state; an error here stays visible to the checks
            // below if the parse throws.
            std::expected<Manifest, Error> manifest = std::unexpected(Error{"not read"});
            EXPECT_NO_THROW(manifest = parse_manifest(body));
            // Peak is relative to the baseline; for a 150,000-byte body the limit below is 64 ×
            // 150,000 + 262,144 = 9,862,144 bytes.
            const auto peak = g_peak.load() - before;
            // A DOM node per few input bytes costs a few dozen bytes; anything quadratic in the
            // nesting costs megabytes at these sizes.
            EXPECT_LT(peak, 64 * body.size() + 256 * 1024) << "bytes at the peak while reading";
            // gtest builds streamed text only on failure, so the error() call below runs only when
            // the result holds an error.
            if (shape.error.empty()) {
                EXPECT_TRUE(manifest.has_value()) << manifest.error().message;
            } else {
                ASSERT_FALSE(manifest.has_value());
                EXPECT_EQ(manifest.error().message, shape.error);
            }
        }
    }
}

TEST(UpdaterManifestMemory, NestingUpToTheLimitIsRead) {
    // With one-byte brackets, levels = (head.size() + 1 + 126 − 0 − 1 − head.size()) / 2 = 63
    // arrays inside the outer object, 64 levels in all, which must be read. The second text has 64
    // arrays, 65 levels, and must be refused.
    const auto at_limit = nested(head.size() + 1 + 2 * 63, head, "[", "", "]", "}");
    EXPECT_TRUE(parse_manifest(at_limit).has_value()) << parse_manifest(at_limit).error().message;
    const auto past_limit = nested(head.size() + 1 + 2 * 64, head, "[", "", "]", "}");
    ASSERT_FALSE(parse_manifest(past_limit).has_value());
    EXPECT_EQ(parse_manifest(past_limit).error().message, too_deep);
}

} // namespace
} // namespace vonu::updater
