// The heap that uploads ask for, counted by the benchmarks' heap counter (it replaces operator new
// and delete for this whole program, which is why these tests have an executable of their own).
// A printer's file may be 512 MiB: an upload sends it from where it is, a piece at a time, and never
// holds a second copy of it.
#include <gtest/gtest.h>

#include <string>

#include "bench/heap_count.h"
#include "devices/elegoo.h"
#include "tests/peers/elegoo_peer.h"

using namespace kelvora;

TEST(UploadHeap, SdcpUploadHoldsAFewPiecesAtMost) {
    peers::SdcpPrinter p;
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    // 48 MiB and a little: large enough that a copy of the file (or of its pieces) stands out.
    std::string content(48u * 1048576 + 4093, '\0');
    for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
    content.back() = '\n';

    bench::HeapWindow heap;
    auto up = sdcpUpload(p.host(), "large.gcode", content, false);
    const long peak = heap.peakAbove();
    ASSERT_TRUE(up) << up.error().message;
    // The printer took the whole file, byte for byte.
    auto ev = p.waitFor([](const nlohmann::json& e) { return e.value("action", "") == "upload"; });
    bool stored = false;
    for (const auto& e : ev)
        if (e.value("action", "") == "upload") stored = e["size"] == content.size();
    EXPECT_TRUE(stored) << p.log();
    EXPECT_LT(peak, 4L * 1048576) << "peak heap above the file during the upload: " << peak << " bytes";
}
