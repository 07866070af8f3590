#include "tests/peers/fake_camera.h"


namespace kelvora::peers {
namespace {

void be16(std::string& s, size_t v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}

std::string segment(unsigned char marker, const std::string& payload) {
    std::string s = "\xFF";
    s += static_cast<char>(marker);
    be16(s, payload.size() + 2);
    return s + payload;
}

void sendMultipart(httplib::Response& res, std::string frame, bool endless) {
    res.set_chunked_content_provider("multipart/x-mixed-replace;boundary=boundarydonotcross",
                                     [frame, endless](size_t offset, httplib::DataSink& sink) {
                                         if (!endless && offset > 0) {
                                             sink.done();
                                             return true;
                                         }
                                         std::string part = "--boundarydonotcross\r\nContent-Type: image/jpeg\r\n"
                                                            "Content-Length: " +
                                                            std::to_string(frame.size()) + "\r\n\r\n" + frame +
                                                            "\r\n";
                                         return sink.write(part.data(), part.size());
                                     });
}

}  // namespace

std::string testJpeg(size_t size, bool withThumbnail, unsigned char fill) {
    std::string j = "\xFF\xD8";
    j += segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    if (withThumbnail) {
        // EXIF keeps its thumbnail as a whole JPEG, end marker included, inside APP1.
        j += segment(0xE1, std::string("Exif\0\0", 6) + testJpeg(1500, false, 0x33));
    }
    j += segment(0xDB, std::string(65, '\x01'));
    j += segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
    size_t k = 0;
    while (j.size() + 2 < size) {
        // Scan data: an 0xFF byte is always stuffed, and restart markers come now and then.
        if (k % 97 == 0) {
            j += "\xFF";
            j += '\0';
        } else if (k % 1001 == 500) {
            j += "\xFF";
            j += static_cast<char>(0xD0 + (k % 8));
        } else {
            j += static_cast<char>(fill);
        }
        ++k;
    }
    j += "\xFF\xD9";
    return j;
}

FakeCamera::FakeCamera(size_t frameSize) : frame_(testJpeg(frameSize)), thumb_(testJpeg(frameSize, true)) {
    server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        std::string action = req.get_param_value("action");
        if (action == "snapshot") {
            res.set_content(frame_, "image/jpeg");
        } else if (action == "stream") {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++streams_;
            }
            sendMultipart(res, frame_, true);
        } else {
            res.status = 404;
        }
    });
    server().Get("/nomarkers", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'x'), "image/jpeg");
    });
    server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("\xFF\xD8" + std::string((2u << 20) + 4096, 'x'), "image/jpeg");
    });
    server().Get("/html", [this](const httplib::Request&, httplib::Response& res) { res.set_content(frame_, "text/html"); });
    server().Get("/tiny", [](const httplib::Request&, httplib::Response& res) {
        sendMultipart(res, testJpeg(600), false);
    });
    server().Get("/thumb", [this](const httplib::Request&, httplib::Response& res) { res.set_content(thumb_, "image/jpeg"); });
    server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    start();
}

int FakeCamera::streamsServed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
}

}  // namespace kelvora::peers
