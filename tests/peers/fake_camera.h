#pragma once

#include <string>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A JPEG of about `size` bytes: SOI, an APP0 segment, optionally an APP1 (EXIF) segment that
// carries a complete thumbnail JPEG of its own, a quantisation table, a start of scan, scan data
// with stuffed bytes and restart markers, and EOI.
std::string testJpeg(size_t size, bool withThumbnail = false, unsigned char fill = 0x55);

// A network camera as mjpg-streamer's HTTP output serves it (the address form most printer
// cameras use): "?action=snapshot" gives one image/jpeg still, "?action=stream" an endless
// multipart/x-mixed-replace stream ("boundarydonotcross") of JPEG frames until the client leaves.
// Further paths give what broken or odd cameras give: /nomarkers (bytes without JPEG markers),
// /big (a start marker and more than 2 MiB without an end), /html (a JPEG body labelled
// text/html), /tiny (a multipart stream of 600-byte frames), /thumb (a still with an EXIF
// thumbnail), /missing (404).
class FakeCamera : public FakeHttpDevice {
public:
    explicit FakeCamera(size_t frameSize = 20000);
    ~FakeCamera() override { stop(); }
    std::string snapshotUrl() const { return baseUrl() + "/?action=snapshot"; }
    std::string streamUrl() const { return baseUrl() + "/?action=stream"; }
    const std::string& frame() const { return frame_; }
    const std::string& thumbStill() const { return thumb_; }
    int streamsServed() const;

private:
    std::string frame_, thumb_;
    int streams_ = 0;
};

}  // namespace kelvora::peers
