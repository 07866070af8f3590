/*
 * Tests for the language layer. They cover how a language name is normalized, how setting the
 * language changes the current one, and how keyed texts are looked up (T), formatted (Tf) and
 * formatted by count (Tn). They also cover state words, the version label, and how uiMsg and
 * trToEN rewrite free Turkish texts into English. The Lang fixture selects Turkish before and
 * after each of its tests, so a language one test leaves set never reaches the next. Two tests use
 * threads: one races the first use of the phrase lookup, the other switches the language while
 * reader threads format texts.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kelvora;

namespace {

// The current language is one setting that every thread reads, as SwitchWhileTasksReadTexts shows.
// Resetting it in both SetUp and TearDown keeps each test's starting language fixed at "tr".
class Lang : public ::testing::Test {
protected:
    void SetUp() override { setLang("tr"); }
    void TearDown() override { setLang("tr"); }
};

}  // namespace

// Whitespace is trimmed, case is folded and a region or encoding suffix is dropped, so
// "tr_TR.UTF-8" gives "tr". Any other non-blank word gives "en", even "Turkish" and the lone "t".
// Blank input gives "".
TEST(Language, NormalizeLang) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"tr", "tr"}, {"  TR \t", "tr"}, {"tr-TR", "tr"}, {"tr_TR.UTF-8", "tr"}, {"Turkish", "en"},
        {"en", "en"}, {"en-US", "en"},   {"de", "en"},    {"English", "en"},     {"", ""},
        {"   ", ""},  {"\t\n", ""},      {"t", "en"},
    };
    // The input is printed in quotes so that whitespace-only cases can be told apart in a failure.
    for (const auto& c : cases) EXPECT_EQ(normalizeLang(c.in), c.want) << '"' << c.in << '"';
}

TEST_F(Lang, SetLangAndCurrentLang) {
    // Holds only because the fixture's SetUp selected "tr".
    EXPECT_EQ(currentLang(), "tr");
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"en", "en"}, {"tr", "tr"}, {"de", "en"}, {"", "tr"}, {"EN-gb", "en"}, {"  ", "tr"}, {"TR", "tr"},
    };
    // The cases run in order, so each one starts from the language the one before it left. After
    // "de" maps to "en", the blank "" turns the language back to "tr" instead of keeping "en"; "
    // " does the same.
    for (const auto& c : cases) {
        setLang(c.in);
        EXPECT_EQ(currentLang(), c.want) << '"' << c.in << '"';
    }
}

// A key with no text comes back as the key itself in both languages, and an empty key gives an
// empty text.
TEST_F(Lang, TAndTfInBothLanguages) {
    struct Case {
        std::string key;
        std::string tr, en;
    } cases[] = {
        {"app.name", "Kelvora Ajanı", "Kelvora Agent"},
        {"e.pairFirst", "önce cihazı eşleştir", "pair this device first"},
        {"state.waiting", "bekleniyor…", "waiting…"},
        {"tab.queue", "İşler / Kuyruk", "Jobs / Queue"},
        {"lang.menu", "Dil / Language", "Language / Dil"},
        {"watch.stopAsk", "İzleme kapatılsın mı?\n%s", "Stop watching this folder?\n%s"},
        {"no.such.key", "no.such.key", "no.such.key"},
        {"", "", ""},
    };
    // The language is set anew for each lookup, so each language's text is checked on its own.
    for (const auto& c : cases) {
        setLang("tr");
        EXPECT_EQ(T(c.key), c.tr) << c.key;
        setLang("en");
        EXPECT_EQ(T(c.key), c.en) << c.key;
    }

    setLang("tr");
    // Tf puts its arguments into the key's text in order. An Error prints its message, so two
    // errors give "disk full close". An integer such as 42 prints as its digits.
    EXPECT_EQ(Tf("d.okPrinter", "P1", "octoprint", "http://127.0.0.2", "printing", 42),
              "[OK]   Yazıcı P1 (octoprint, http://127.0.0.2) → printing (42 ms)");
    EXPECT_EQ(Tf("u.dlWrite", Error("disk full"), Error("close")), "indirme yazılamadı: disk full close");
    // A key with no text is used as the format itself, so "%d" with 5 gives "missing.key 5".
    EXPECT_EQ(Tf("missing.key %d", 5), "missing.key 5");
    setLang("en");
    // A bool argument prints as the word true.
    EXPECT_EQ(Tf("d.settings", true, "30s"), "Auto update: true · poll interval: 30s");
    EXPECT_EQ(Tf("fm.hm", 2, 5), "2 h 5 min");
}

// English words a count of one thing in the singular; Turkish has no plural after a number, so its
// text stays the same. The count is the first argument, the others follow.
TEST_F(Lang, CountsReadAsTheirNumberWants) {
    struct Case {
        long long n;
        std::string tr, en;
    } cases[] = {
        {0, "0 açık talep", "0 open requests"},
        {1, "1 açık talep", "1 open request"},
        {2, "2 açık talep", "2 open requests"},
        {11, "11 açık talep", "11 open requests"},
    };
    // Turkish keeps one form for 0, 1, 2 and 11. English uses the singular only for 1, so 0 and 11
    // both take "requests".
    for (const auto& c : cases) {
        setLang("tr");
        EXPECT_EQ(Tn("r.count", c.n), c.tr);
        setLang("en");
        EXPECT_EQ(Tn("r.count", c.n), c.en);
    }
    // The count may be size_t or unsigned, and any further arguments fill the text's later slots:
    // 1 and 4 pick singular and plural, while the second argument 1 stays as written.
    EXPECT_EQ(Tn("m.count", size_t{1}, 1), "1 material, 1 low on stock");
    EXPECT_EQ(Tn("m.count", 4u, 1), "4 materials, 1 low on stock");
    // Results of Tn are passed into Tf as plain strings, so each count is worded before the outer
    // text is built.
    EXPECT_EQ(Tf("status.connected", Tn("cnt.printers", 3), Tn("cnt.machines", 1)),
              "Connected — monitoring 3 printers, 1 machine");
    EXPECT_EQ(Tf("save.doneMsg", Tn("cnt.printers", 1), Tn("cnt.machines", 0)),
              "1 printer and 0 machines were added to the dashboard and are now monitored.");
    EXPECT_EQ(Tf("q.jobs", 1, Tn("cnt.commands", 1)), "1 in queue, last 1 command");
    // Only a prefix is compared, so whatever follows the counted words does not affect this check.
    EXPECT_EQ(Tn("status.found", 1).substr(0, 14), "Found 1 device");
    EXPECT_EQ(Tn("n.newDeviceMsg", 1).substr(0, 27), "1 new device on your networ");
    EXPECT_EQ(Tn("fm.layers", 1), "1 layer");
    // A key without a text for one thing, or without texts at all, reads as Tf would.
    EXPECT_EQ(Tn("nt.unread", 1), "1 unread");
    EXPECT_EQ(Tn("missing.key %d", 1), "missing.key 1");
    // The same outer keys in Turkish, where the counted words keep one form.
    setLang("tr");
    EXPECT_EQ(Tf("status.connected", Tn("cnt.printers", 3), Tn("cnt.machines", 1)),
              "Bağlı — 3 yazıcı, 1 makine izleniyor");
    EXPECT_EQ(Tf("save.doneMsg", Tn("cnt.printers", 1), Tn("cnt.machines", 0)),
              "1 yazıcı ve 0 makine panele eklendi ve izlemeye alındı.");
    EXPECT_EQ(Tf("q.jobs", 1, Tn("cnt.commands", 1)), "1 kuyrukta, son 1 komut");
}

// The arguments are always device then file. The English text names "a.gcode" first, while the
// Turkish one names "P1" first.
TEST_F(Lang, ConfirmMessageNamesDeviceAndFileInEachLanguagesOrder) {
    setLang("en");
    EXPECT_EQ(Tf("n.confirmMsg", "P1", "a.gcode"),
              "The dashboard requested starting “a.gcode” on “P1”.\n\nIs the device / bed clear and ready? Click Yes "
              "to start.");
    EXPECT_EQ(T("n.confirmTitle"), "Kelvora — start now?");
    setLang("tr");
    EXPECT_EQ(Tf("n.confirmMsg", "P1", "a.gcode"),
              "Panelden “P1” cihazında “a.gcode” dosyasının başlatılması istendi.\n\nCihaz/tabla boş ve hazır mı? "
              "Başlatmak için Evet'e basın.");
}

// Only the exact lowercase state words are translated. "heating" and the capitalized "Printing"
// come back unchanged in both languages, and an empty word stays empty.
TEST_F(Lang, StateText) {
    struct Case {
        const char* word;
        const char* tr;
        const char* en;
    } cases[] = {
        {"printing", "yazdırıyor", "printing"}, {"idle", "boşta", "idle"},
        {"paused", "duraklatıldı", "paused"},   {"error", "hata", "error"},
        {"offline", "çevrimdışı", "offline"},   {"heating", "heating", "heating"},
        {"Printing", "Printing", "Printing"},   {"", "", ""},
    };
    for (const auto& c : cases) {
        setLang("tr");
        EXPECT_EQ(stateText(c.word), c.tr) << c.word;
        setLang("en");
        EXPECT_EQ(stateText(c.word), c.en) << c.word;
    }
}

TEST_F(Lang, VersionLabel) {
    // Turkish here because the fixture set it.
    EXPECT_EQ(versionLabel(), "Sürüm 1.0.26 (2026-12-11.2)");
    setLang("en");
    EXPECT_EQ(versionLabel(), "Version 1.0.26 (2026-12-11.2)");
}

TEST_F(Lang, UiMsgRewritesFreeTurkishTextsInEnglish) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"yazıcı adresi yok", "printer address missing"},
        // The longer phrase wins over "dosya çok büyük".
        {"dosya çok büyük (en fazla 512 MB)", "file too large (max 512 MB)"},
        {"dosya çok büyük", "file too large"},
        // An empty English phrase removes the Turkish one and leaves the blank before it.
        {"akış sürerken pause yapılamaz", "cannot run during streaming: pause "},
        {"GRBL için start desteklenmiyor", "GRBL for start not supported"},
        {"HTTP 404", "HTTP 404"},
        // Turkish texts without a Turkish letter read in English too.
        {"yerel onay verilmedi", "not confirmed locally"},
        {"kamera adresi yok", "no camera address"},
        {"kamera HTTP 404 (127.0.0.2:80)", "camera HTTP 404 (127.0.0.2:80)"},
        // A phrase matches whole words only, and never in English that a longer phrase wrote.
        {"yazıcı HTTP 400: invalid snapshot", "printer HTTP 400: invalid snapshot"},
        {"POST sunucular.example:443: Could not resolve host", "POST sunucular.example:443: Could not resolve host"},
        {"keşif yanıtında sn yok", "no sn in discovery reply"},
        {"TCP taraması: 2 port (80, 443), bağlantı zaman aşımı 0.50 sn\n",
         "TCP scan: 2 port (80, 443), connect timeout 0.50 s\n"},
        {"Bambu sertifikası değişti; yeni yazıcıysa kabul için /x/pins.json içinden \"01P\" kaydını silin",
         "Bambu certificate changed; if the printer is new, accept it: open /x/pins.json and remove the entry \"01P\""},
        {"OPC UA bağlantısı: sunucu sertifikası değişti; kabul etmek için server-08554971c0d5722d.sha256 dosyasını sil "
         "(SHA-256 915fda9941b55133bcba63d7…)",
         "OPC UA connection: server certificate changed; to accept it, delete server-08554971c0d5722d.sha256 "
         "(SHA-256 915fda9941b55133bcba63d7…)"},
        {"Duet yanıtı 4096 KiB'tan büyük", "Duet reply 4096 KiB limit exceeded"},
        {"sunucu HTTP 500", "server HTTP 500"},
        {"yazıcı dosyayı almayı bıraktı (1m0s boyunca 4 KB'tan az aktarıldı): timed out",
         "the printer stopped taking the file (1m0s passed with under 4 KB moved): timed out"},
        {"sunucu dosyayı göndermeyi bıraktı (1m0s boyunca 4 KB'tan az aktarıldı): timed out",
         "the server stopped sending the file (1m0s passed with under 4 KB moved): timed out"},
        {"yükleme bitmedi: 10m0s süresi doldu (1048576/4194304 bayt gönderildi)",
         "upload did not finish: 10m0s ran out (1048576/4194304 bytes sent)"},
        {"CC2 keşfedilemedi (yazıcıyla aynı ağda olmalı; UDP 52700 açık)",
         "CC2 not discovered (must be on the same network as the printer; UDP 52700 open)"},
        {"CC2 keşfedilemedi: i/o timeout", "CC2 not discovered: i/o timeout"},
        {"kamera adresi yok ve otomatik bulunamadı", "no camera address and auto-detect found none"},
        {"yazıcı HTTP 503: busy", "printer HTTP 503: busy"},
        // Every occurrence is replaced; what matches no phrase stays Turkish.
        {"dosya boş, dosya boş", "file is empty, file is empty"},
        {"bağlantı zaman aşımı, tekrar dene", "connect timeout, tekrar dene"},
        {"MTConnect yanıtı ayrıştırılamadı: kök öğe MTConnectStreams değil: \"html\"",
         "could not parse MTConnect reply: root element is not MTConnectStreams: \"html\""},
        {"MTConnect yanıtı ayrıştırılamadı: MTConnect yanıtında makine akışı yok",
         "could not parse MTConnect reply: no machine stream in the MTConnect reply"},
        {"Duet parolayı reddetti (rr_connect err=1)", "Duet rejected the password (rr_connect err=1)"},
        {"Duet /rr_model alınamadı (HTTP 401)", "could not get Duet /rr_model (HTTP 401)"},
        {"cihaz ayardaki API anahtarını reddetti (HTTP 403)", "the device refused the API key of its setting (HTTP 403)"},
        {"cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)",
         "the device refused the user name or password of its setting (HTTP 401)"},
        {"durum JSON'u alınamadı (cihaz ayardaki erişim belirtecini reddetti (HTTP 401))",
         "could not get state JSON (the device refused the access token of its setting (HTTP 401))"},
        {"yazıcı meşgul: Firmware is not up-to-date", "printer busy: Firmware is not up-to-date"},
        {"diskte yer yok: dosya 600 KB, boş yer 256 KB", "no room on the disk: file 600 KB, free 256 KB"},
        {"GRBL köprüsü bağlantıyı kapattı (başka bir istemci bağlı olabilir)",
         "the GRBL bridge closed the connection (another client may be connected)"},
        {"pause uygulanmadı (GRBL: yanıt yok)", "pause not applied (GRBL: no reply)"},
        {"resume uygulanmadı (GRBL: Alarm)", "resume not applied (GRBL: Alarm)"},
        {"GRBL Idle · iş yarıda kaldı (satır 12): akış iptal edildi",
         "GRBL Idle · the job was cut short (line 12): stream cancelled"},
        {"new.gcode yüklendi ama baskı başlamadı (yazıcı durumu: Printing)",
         "new.gcode uploaded but the print did not start (printer state: Printing)"},
        {"new.gcode yüklendi (2 KB) ve baskı kuyruğa alındı", "new.gcode uploaded (2 KB) and the print was queued"},
        {"pause yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor (yeniden göndermeden önce yazıcıyı kontrol "
         "edin)",
         "pause was sent to the printer but no reply came; the result is unknown (check the printer before sending "
         "again)"},
        {"", ""},
    };
    // With English selected, uiMsg and trToEN must give the same rewrite for every case.
    setLang("en");
    for (const auto& c : cases) {
        EXPECT_EQ(uiMsg(c.in), c.want) << c.in;
        EXPECT_EQ(trToEN(c.in), c.want) << c.in;
    }
    // With Turkish selected, uiMsg returns every text exactly as it came in.
    setLang("tr");
    for (const auto& c : cases) EXPECT_EQ(uiMsg(c.in), c.in);
}

// Only letters found in Turkish count. Turkish words written in plain ASCII, such as "sunucu", and
// other accented letters such as é, ñ and ô are false, while the dotted capital İ in "İPTAL" is
// true.
TEST(Rewrite, HasTurkish) {
    EXPECT_TRUE(hasTurkish("çevrimdışı"));
    EXPECT_TRUE(hasTurkish("İPTAL"));
    EXPECT_TRUE(hasTurkish("Ü"));
    EXPECT_FALSE(hasTurkish("yerel onay verilmedi"));
    EXPECT_FALSE(hasTurkish("sunucu"));
    EXPECT_FALSE(hasTurkish("é ñ ô"));
    EXPECT_FALSE(hasTurkish(""));
}

// The sorted phrase copy is made on first use; callers arriving meanwhile must wait for it.
TEST(Rewrite, FirstUseFromManyThreads) {
    // Each thread spins on go until all eight exist, so their first calls to trToEN overlap.
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // A wrong rewrite from any thread is counted rather than asserted, because the test
            // fails from the main thread after the join.
            if (trToEN("dosya çok büyük (en fazla 8 MB)") != "file too large (max 8 MB)") ++bad;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A switch of language while tasks format texts gives each text wholly in one language.
TEST_F(Lang, SwitchWhileTasksReadTexts) {
    // Readers loop until stop; bad counts texts that fail the check.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string s = Tf("n.confirmMsg", "P1", "a.gcode");
                // Each rfind call with position 0 is a prefix test, telling whether the confirm
                // text began in Turkish or in English.
                bool tr = s.rfind("Panelden “P1” cihazında “a.gcode”", 0) == 0;
                bool en = s.rfind("The dashboard requested starting “a.gcode” on “P1”", 0) == 0;
                std::string st = stateText("idle");
                std::string u = uiMsg("dosya boş");
                // Each of the three texts must be wholly in one language. They may differ from one
                // another, since the language can switch between the calls.
                if (!(tr || en) || (st != "boşta" && st != "idle") || (u != "dosya boş" && u != "file is empty")) ++bad;
            }
        });
    }
    // The main thread makes 2000 alternating switches and ends on "en", because i = 1999 is odd.
    // The fixture's TearDown then restores "tr".
    for (int i = 0; i < 2000; ++i) setLang(i % 2 ? "en" : "tr");
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}
