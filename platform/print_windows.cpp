// Raw jobs through the Windows print spooler.
#include <windows.h>
#include <winspool.h>

#include "base/format.h"
#include "platform/desktop.h"
#include "base/win_text.h"

namespace kelvora {

Status rawPrintWindows(const std::string& printer, const std::string& docName, std::string_view bytes) {
    auto name = toWide(printer);
    if (!name) return fail("invalid argument");
    HANDLE h = nullptr;
    if (!OpenPrinterW(name->data(), &h, nullptr))
        return fail(errorf("yazıcı açılamadı (%s): %v", printer, Error(windowsErrorText(GetLastError()))));
    auto doc = toWide(docName);
    std::wstring raw = L"RAW";
    DOC_INFO_1W info{doc ? doc->data() : nullptr, nullptr, raw.data()};
    Status result;
    if (StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&info)) == 0) {
        result = fail(errorf("StartDocPrinter: %v", Error(windowsErrorText(GetLastError()))));
    } else {
        if (!StartPagePrinter(h)) {
            result = fail(errorf("StartPagePrinter: %v", Error(windowsErrorText(GetLastError()))));
        } else {
            if (!bytes.empty()) {
                DWORD written = 0;
                if (!WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written)) {
                    result = fail(errorf("WritePrinter: %v", Error(windowsErrorText(GetLastError()))));
                } else if (written != bytes.size()) {
                    result = fail(strf("eksik yazıldı (%d/%d)", static_cast<int64_t>(written),
                                       static_cast<int64_t>(bytes.size())));
                }
            }
            EndPagePrinter(h);
        }
        EndDocPrinter(h);
    }
    ClosePrinter(h);
    return result;
}

}  // namespace kelvora
