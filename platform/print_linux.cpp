// Raw jobs through CUPS, in the steps of the Windows spooler: open the printer, start the
// document and its page, write the bytes in one piece, end the document.
#include <cups/cups.h>

#include "base/format.h"
#include "platform/desktop.h"

namespace kelvora {

Status rawPrintWindows(const std::string& printer, const std::string& docName, std::string_view bytes) {
    if (printer.find('\0') != std::string::npos) return fail("invalid argument");
    if (printer.empty()) return fail(errorf("yazıcı açılamadı (%s): %v", printer, Error("yazıcı adı boş")));
    std::string name = printer, instance;
    if (auto slash = printer.find('/'); slash != std::string::npos) {
        name = printer.substr(0, slash);
        instance = printer.substr(slash + 1);
    }
    cups_dest_t* dest =
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), instance.empty() ? nullptr : instance.c_str());
    if (!dest) return fail(errorf("yazıcı açılamadı (%s): %v", printer, Error(cupsLastErrorString())));
    cupsFreeDests(1, dest);

    std::string title = docName.find('\0') == std::string::npos ? docName : "";
    int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.c_str(), title.c_str(), 0, nullptr);
    if (job == 0) return fail(errorf("StartDocPrinter: %v", Error(cupsLastErrorString())));
    // CUPS refuses a document without data; an empty job prints nothing, so it is dropped as done.
    if (bytes.empty()) {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), job, 1);
        return {};
    }
    auto abandon = [&](const char* step) {
        Error cause(cupsLastErrorString());
        cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str());
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), job, 1);
        return fail(errorf("%s: %v", step, cause));
    };
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE)
        return abandon("StartPagePrinter");
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE)
        return abandon("WritePrinter");
    // Unlike the Windows spooler, CUPS accepts the job only here: a refusal must not pass as printed.
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return fail(errorf("EndDocPrinter: %v", Error(cupsLastErrorString())));
    return {};
}

}  // namespace kelvora
