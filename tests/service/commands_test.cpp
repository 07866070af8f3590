/*
 * Exercises the agent's command handling: parseCommands turns a server reply into AgentCommand
 * items, decodeCommandPayload reads an item's raw payload text, and commandTargetTracked and
 * isLongCommand classify items. startCommandHeartbeat reports while a command runs, the executed
 * store remembers which ids ran and how they ended across restarts, and CommandLanes runs commands
 * per lane. Each test pins one contract with concrete inputs, including malformed, deeply nested
 * and failing-disk cases. Timing-sensitive tests use a ManualClock or condition variables rather
 * than plain sleeps. File tests each work under their own peers::TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/log.h"
#include "service/commands.h"
#include "service/commands_dedupe.h"
#include "service/commands_lanes.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace std::chrono_literals;

// Three of the six items survive. The empty id, the unknown kind reboot and the capitalised kind
// Pause are dropped. So kinds must match exactly, while keys such as ID, Kind and MachineId are
// found in any letter case.
TEST(ParseCommands, KeepsOnlyItemsWithAnIdAndAKnownKind) {
    auto got = parseCommands(R"({"ok":true,"items":[
        {"id":"a","kind":"upload","printerId":"p1","payload":{"fileName":"x.gcode","startAfter":true}},
        {"id":"","kind":"pause"},
        {"id":"b","kind":"reboot"},
        {"id":"c","kind":"Pause"},
        {"ID":"d","Kind":"label","MachineId":"m1","payload":null},
        {"id":"e","kind":"cancel"}]})");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].id, "a");
    EXPECT_EQ((*got)[0].printerId, "p1");
    // The payload is kept as raw JSON text on the command and decoded only on demand, so a typed
    // field is read through decodeCommandPayload.
    EXPECT_EQ(decodeCommandPayload((*got)[0].payload).fileName, "x.gcode");
    EXPECT_TRUE(decodeCommandPayload((*got)[0].payload).startAfter);
    EXPECT_EQ((*got)[1].id, "d");
    EXPECT_EQ((*got)[1].machineId, "m1");
    // An explicit JSON null payload is kept as the text null, unlike an absent payload, which the
    // next line shows stays empty.
    EXPECT_EQ((*got)[1].payload, "null");
    EXPECT_EQ((*got)[2].payload, "");  // absent payload stays empty

    // A missing items key, an items value of null and an empty list all parse successfully as an
    // empty list rather than as an error.
    for (const char* empty : {R"({"ok":true})", R"({"ok":true,"items":null})", R"({"items":[]})"}) {
        auto none = parseCommands(empty);
        ASSERT_TRUE(none) << empty;
        EXPECT_TRUE(none->empty());
    }
    // Only a reply that is no object, no JSON, or whose list is no list fails whole.
    for (const char* bad : {"not json", R"({"items":{}})", R"({"items":5})", "[]", "7",
                            R"({"items":[{"id":"a","kind":"pause"})", R"({"items":[]} x)"})
        EXPECT_FALSE(parseCommands(bad)) << bad;
}

// Item "deep" nests 150,000 arrays under one payload. The test expects the parser to judge each
// item separately, so an unreadable payload marks only its own item and the items around it are
// still returned.
TEST(ParseCommands, ReadsEachItemOnItsOwn) {
    // 150,000 arrays nest in a few hundred KiB, well within the reply cap.
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    // Builds a value exactly n array levels deep, used to probe the depth limit one level either
    // side.
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::string body = R"({"ok":true,"items":[{"id":"a","kind":"pause","printerId":"p1"},)"
                             R"({"id":"deep","kind":"upload","printerId":"p2","payload":)" + deep + "},"
                             R"({"id":"c","kind":"cancel","machineId":"m1"},)"
                             // no readable id: dropped, whatever else it holds
                             R"({"kind":"pause","payload":)" + deep + "}," +
                             R"({"id":5,"kind":"pause"},)" + deep + ",7,null," +
                             // an allowed kind is needed, also for an item that cannot be read
                             R"({"id":"r","kind":"reboot","payload":)" + deep + "}," +
                             // the id may come after the payload, in any letter case
                             R"({"payload":)" + deep + R"(,"ID":"late","Kind":"start"},)" +
                             // a field of the wrong type makes the item unreadable, not the list
                             R"({"id":"k","kind":"label","printerId":3},)" +
                             // the deepest payload that is read, and one level more
                             R"({"id":"edge","kind":"pause","payload":)" + nested(kJsonMaxDepth - 3) + "}," +
                             R"({"id":"past","kind":"pause","payload":)" + nested(kJsonMaxDepth - 2) + "}," +
                             R"({"id":"z","kind":"resume"}]})";
    // Of the items in the body, the one with no id, the one whose id is the number 5, the bare
    // array, 7, null and the reboot item are all dropped, leaving the eight listed below.
    auto got = parseCommands(body);
    ASSERT_TRUE(got) << got.error().message;
    struct Want {
        const char *id, *kind, *printerId, *machineId, *unreadable;
    };
    // Expected prefix of the unreadable message for any item nested beyond kJsonMaxDepth; the
    // limit's value is spliced in, so the check follows whatever the constant is.
    const std::string tooDeep = "komut okunamadı: " + std::to_string(kJsonMaxDepth) + " düzeyden derin";
    const Want want[] = {
        {"a", "pause", "p1", "", ""},
        {"deep", "upload", "p2", "", tooDeep.c_str()},
        {"c", "cancel", "", "m1", ""},
        {"late", "start", "", "", tooDeep.c_str()},
        {"k", "label", "", "", "komut okunamadı: json: field \"printerId\": cannot unmarshal number"},
        {"edge", "pause", "", "", ""},
        {"past", "pause", "", "", tooDeep.c_str()},
        {"z", "resume", "", "", ""},
    };
    // Order is the reply's order; dropped items leave no gaps, so index i here lines up with
    // want[i].
    ASSERT_EQ(got->size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const AgentCommand& c = (*got)[i];
        EXPECT_EQ(c.id, want[i].id);
        EXPECT_EQ(c.kind, want[i].kind) << c.id;
        EXPECT_EQ(c.printerId, want[i].printerId) << c.id;
        EXPECT_EQ(c.machineId, want[i].machineId) << c.id;
        // An empty expectation means the item must be fully readable, with no unreadable note at
        // all.
        if (std::string_view(want[i].unreadable).empty()) {
            EXPECT_EQ(c.unreadable, "") << c.id;
        } else {
            // Only a prefix is compared because the message may carry more detail after it. An
            // unreadable item must also have its payload cleared rather than hold partial text.
            EXPECT_TRUE(startsWith(c.unreadable, want[i].unreadable)) << c.id << ": " << c.unreadable;
            EXPECT_EQ(c.payload, "") << c.id;
        }
    }
    // Index 5 is "edge". Counting the reply object, the items array and the item object as three
    // levels, its payload reaches exactly kJsonMaxDepth and is kept verbatim, while "past" reaches
    // one level more and is refused.
    EXPECT_EQ((*got)[5].payload, nested(kJsonMaxDepth - 3));

    // A value deep under another key is not looked at; the last of repeated keys counts.
    auto other = parseCommands(R"({"ok":)" + deep + R"(,"items":[{"id":"a","kind":"pause"}]})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 1u);
    // With the key repeated, the later items: null wins, so the earlier list is discarded and the
    // result is empty.
    auto repeated = parseCommands(R"({"items":[{"id":"a","kind":"pause"}],"items":null})");
    ASSERT_TRUE(repeated);
    EXPECT_TRUE(repeated->empty());
    // "Items" is found despite its capital letter. Inside the item both "id" and "ID" appear, and
    // the exact-case "id" with value a is chosen over "ID" with value b.
    auto folded = parseCommands(R"({"Items":[{"id":"a","kind":"pause","ID":"b"}]})");
    ASSERT_TRUE(folded);
    ASSERT_EQ(folded->size(), 1u);
    EXPECT_EQ((*folded)[0].id, "a");  // the exact key before one in another letter case
}

// Decoding never fails. FILENAME is matched regardless of case, "auto" feeds autoStart, and the
// string "yes" for startAfter is the wrong type, so that one field stays false while the rest
// still decode.
TEST(CommandPayloads, DecodeLeniently) {
    auto p = decodeCommandPayload(R"({"FILENAME":"a.gcode","auto":true,"startAfter":"yes","gcodePath":"/x/b.gcode"})");
    EXPECT_EQ(p.fileName, "a.gcode");
    EXPECT_TRUE(p.autoStart);
    EXPECT_FALSE(p.startAfter);  // wrong type keeps its default, the rest is read
    EXPECT_EQ(p.gcodePath, "/x/b.gcode");
    // Empty text, invalid JSON, null, an array and a bare string all yield a payload with every
    // field at its default.
    for (const char* none : {"", "not json", "null", "[1]", "\"s\""}) {
        auto e = decodeCommandPayload(none);
        EXPECT_TRUE(e.fileName.empty() && !e.autoStart && !e.startAfter) << none;
    }
}

// A non-empty machineId alone decides: m1 is tracked even with unknown printer p2, and m2 is
// untracked even with known printer p1. Otherwise printerId decides, compared case-sensitively (P1
// fails). With both empty the command counts as tracked.
TEST(CommandTargets, MachineIdDecidesThenPrinterId) {
    std::vector<PrinterSetting> printers{{.name = "P", .printerId = "p1"}};
    std::vector<MachineSetting> machines{{.name = "M", .machineId = "m1"}};
    struct Case {
        std::string printerId, machineId;
        bool tracked;
    } cases[] = {
        {"p1", "", true}, {"p2", "", false}, {"", "m1", true},  {"p1", "m2", false},
        {"p2", "m1", true}, {"", "", true},  {"P1", "", false},
    };
    for (const auto& c : cases) {
        AgentCommand cmd{.id = "x", .kind = "pause", .printerId = c.printerId, .machineId = c.machineId};
        EXPECT_EQ(commandTargetTracked(cmd, printers, machines), c.tracked) << c.printerId << "/" << c.machineId;
    }
    // isNotTracked must recognise the sentinel error even when wrapped through errorf with %w, and
    // must reject an unrelated error message.
    EXPECT_TRUE(isNotTracked(errNotTracked()));
    EXPECT_TRUE(isNotTracked(errorf("dispatch: %w", errNotTracked())));
    EXPECT_FALSE(isNotTracked(Error("yazıcı adresi yok")));
    // Only upload, start and open count as long commands here; pause and label do not.
    EXPECT_TRUE(isLongCommand("upload") && isLongCommand("start") && isLongCommand("open"));
    EXPECT_FALSE(isLongCommand("pause") || isLongCommand("label"));
}

// waitSleepers(1) blocks until the heartbeat thread is sleeping on the manual clock; advancing
// before that point could be missed. Trace: 119 s gives no report, 120 s gives the second, 240 s
// the third, and at 300 s the command stops, leaving three.
TEST(CommandHeartbeat, ReportsAtOnceThenEveryIntervalUntilStopped) {
    ManualClock clock;
    std::atomic<int> reports{0};
    auto stop = startCommandHeartbeat([&] { ++reports; }, 120s, clock);
    EXPECT_EQ(reports.load(), 1);  // the first report is synchronous
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(119s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(reports.load(), 1);
    clock.advance(1s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(reports.load(), 2);
    clock.advance(120s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(reports.load(), 3);  // five-minute command: at 0, 120 s and 240 s
    clock.advance(60s);
    ASSERT_TRUE(clock.waitSleepers(1));
    stop();
    EXPECT_EQ(reports.load(), 3);
    // Stopping is idempotent, and after stop no advance of the clock, even ten minutes, produces
    // another report.
    stop();  // a second call does nothing
    clock.advance(10min);
    EXPECT_EQ(reports.load(), 3);
}

// Runs on the real clock with a 1 ms interval while each report takes 20 ms, so reports are almost
// always under way when stop is called.
TEST(CommandHeartbeat, StopWaitsForAReportUnderWay) {
    std::atomic<bool> inReport{false};
    std::atomic<int> reports{0};
    std::atomic<bool> overlapped{false};
    auto stop = startCommandHeartbeat(
        [&] {
            inReport = true;
            ++reports;
            std::this_thread::sleep_for(20ms);
            inReport = false;
        },
        1ms);
    while (reports.load() < 3) std::this_thread::yield();
    stop();
    // Sampled right after stop returns: true would mean stop returned while a report was still
    // running.
    overlapped = inReport.load();
    int after = reports.load();
    // Waiting 30 ms, longer than one report, exposes any report started after stop returned.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(reports.load(), after);
}

class ExecutedStore : public ::testing::Test {
protected:
    peers::TempDir dir;
    // The sub folder does not exist beforehand; the first test expects the store to create it when
    // it first writes.
    std::string path() { return dir.file("sub/executed-commands.json"); }
};

// Mark of an empty id is ignored, a repeated Mark adds nothing, and Record for an id not held is
// dropped, leaving exactly a and b.
TEST_F(ExecutedStore, MarksPersistWithOutcomesThroughARename) {
    {
        auto s = newExecutedStore(path());
        EXPECT_FALSE(s->Seen("a"));
        s->Mark("a");
        s->Mark("");   // ignored
        s->Mark("a");  // already held
        s->Mark("b");
        s->Record("a", false, "yerel onay verilmedi");
        s->Record("zz", true, "ignored: not held");
        EXPECT_EQ(s->size(), 2u);
    }
    auto text = readFile(path());
    ASSERT_TRUE(text);
    // Ids with a recorded outcome are written as objects, others as plain strings, in marking
    // order.
    EXPECT_EQ(*text, R"([{"id":"a","ok":false,"result":"yerel onay verilmedi"},"b"])");
    // No .tmp file remains after the write, and the file is readable and writable by its owner
    // only.
    EXPECT_FALSE(fileExists(path() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // outcome gives nothing for an id never marked; for a marked id, known tells whether Record
    // was ever called.
    auto s = newExecutedStore(path());
    auto a = s->outcome("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->known);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->result, "yerel onay verilmedi");
    auto b = s->outcome("b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->known);  // marked, its run never ended
    EXPECT_FALSE(s->outcome("c"));
}

// Plain string ids from the older format still load. The empty string, the duplicate x, the number
// 7 and the object with a numeric id are skipped, so three ids remain.
TEST_F(ExecutedStore, ReadsOldPlainIdStoresAndSkipsJunk) {
    ASSERT_TRUE(makeDirs(dir.file("sub")));
    ASSERT_TRUE(writeFileAtomic(path(), R"(["x","","x","y",7,{"id":3},{"id":"z","ok":true,"result":"ok!"}])"));
    auto s = newExecutedStore(path());
    EXPECT_EQ(s->size(), 3u);
    EXPECT_TRUE(s->Seen("x") && s->Seen("y") && s->Seen("z"));
    EXPECT_FALSE(s->outcome("x")->known);
    EXPECT_TRUE(s->outcome("z")->ok);
    EXPECT_EQ(s->outcome("z")->result, "ok!");
    auto before = readFile(path());
    // Loading must not rewrite the file into the new format or drop the junk; only a later Mark
    // writes.
    EXPECT_EQ(*before, R"(["x","","x","y",7,{"id":3},{"id":"z","ok":true,"result":"ok!"}])");  // loading writes nothing
}

// One entry nested 300,000 levels makes the whole file unreadable, so even the readable "x" is not
// loaded.
TEST_F(ExecutedStore, DeeplyNestedOrSpecialFilesGiveAnEmptyStore) {
    ASSERT_TRUE(makeDirs(dir.file("sub")));
    std::string deep = R"(["x",{"id":"y","ok":true,"result":"r","extra":)";
    deep += std::string(300000, '[') + std::string(300000, ']') + "}]";
    ASSERT_TRUE(writeFileAtomic(path(), deep));
    auto s = newExecutedStore(path());
    EXPECT_EQ(s->size(), 0u) << "refused whole, as any unreadable store";
    ASSERT_EQ(::unlink(path().c_str()), 0);
    // A FIFO in the store's place must not stall the start.
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer, so loading is expected to give an empty
    // store instead of stalling.
    auto f = newExecutedStore(path());
    EXPECT_EQ(f->size(), 0u);
}

// Each case first stores "kept" with an outcome, then makes writing impossible, either by
// replacing the folder with a file or by capping file size at zero.
TEST_F(ExecutedStore, AMarkThatCannotBeStoredSaysSo) {
    // Two ways a folder stops taking the file that stop root as well: its place is taken by a
    // file, and the disk is full (every file held at its present size).
    struct Case {
        const char* name;
        bool folderBlocked;
    };
    for (Case c : {Case{"folder is a file", true}, Case{"disk full", false}}) {
        SCOPED_TRACE(c.name);
        peers::TempDir d;
        const std::string folder = d.file("cfg");
        const std::string path = folder + "/executed-commands.json";
        ASSERT_TRUE(makeDirs(folder));
        {
            auto s = newExecutedStore(path);
            ASSERT_TRUE(s->Mark("kept"));
            ASSERT_TRUE(s->Record("kept", true, "ok"));
        }
        const std::string before = readFile(path).value_or("");
        auto s = newExecutedStore(path);
        std::optional<peers::FileSizeLimit> full;
        if (c.folderBlocked) {
            ASSERT_TRUE(std::filesystem::remove_all(folder));
            ASSERT_TRUE(writeFileAtomic(folder, "not a folder"));
        } else {
            full.emplace(0);
        }
        // Held for the rest of the process all the same, unless it is only wanted on the disk.
        EXPECT_FALSE(s->Mark("a"));
        EXPECT_TRUE(s->Seen("a"));
        EXPECT_FALSE(s->Record("a", true, "done"));
        EXPECT_TRUE(s->outcome("a")->known);
        // With onlyWhenStored set, a failed write leaves the id unheld, so b is not seen.
        EXPECT_FALSE(s->Mark("b", /*onlyWhenStored=*/true));
        EXPECT_FALSE(s->Seen("b"));
        EXPECT_TRUE(s->Mark("a")) << "an id held already writes nothing";

        // A full store that refuses a new id gives back the oldest it pushed out.
        for (int i = 0; s->size() < executedStore::kMaxIds; ++i) (void)s->Mark("f" + std::to_string(i));
        // The loop fills the store to kMaxIds, so adding "new" would push out "kept", the oldest.
        // Since the write fails, the store must undo this: "new" is not held and "kept" returns
        // with its outcome.
        EXPECT_FALSE(s->Mark("new", true));
        EXPECT_EQ(s->size(), executedStore::kMaxIds);
        EXPECT_TRUE(s->Seen("kept"));
        EXPECT_EQ(s->outcome("kept")->result, "ok");
        EXPECT_FALSE(s->Seen("new"));

        full.reset();
        if (c.folderBlocked) {
            ASSERT_TRUE(std::filesystem::remove(folder));
        } else {
            // After the size cap is lifted the file must still hold the last good content, and the
            // folder must hold only that one file.
            EXPECT_EQ(readFile(path).value_or(""), before) << "a failed write leaves the old file whole";
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary files left";
        }
        // Writable again: the next mark stores everything held.
        ASSERT_TRUE(s->Mark("new", true));
        auto again = newExecutedStore(path);
        EXPECT_TRUE(again->Seen("new") && again->Seen("a") && !again->Seen("kept"));
        EXPECT_EQ(again->outcome("a")->result, "done");
    }
}

// For each damaged content, loading yields an empty store and changes nothing. The first
// successful Mark saves the old content as .bad, then writes only the new id, and logs both the
// read failure and the backup.
TEST_F(ExecutedStore, ADamagedFileIsKeptAsBadAndLogged) {
    struct Case {
        const char* name;
        std::string content;
        const char* why;
    };
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    for (const Case& c :
         {Case{"not JSON", "[\"a\",", "geçersiz JSON"}, Case{"an object", R"({"a":1})", "JSON dizisi değil"},
          Case{"nested too deep", deep, "geçersiz JSON"}}) {
        SCOPED_TRACE(c.name);
        peers::TempDir d;
        ASSERT_TRUE(openLog(d.path()));
        const std::string path = d.file("executed-commands.json");
        ASSERT_TRUE(writeFileAtomic(path, c.content));
        auto s = newExecutedStore(path);
        EXPECT_EQ(s->size(), 0u);
        EXPECT_EQ(readFile(path).value_or(""), c.content) << "loading writes nothing";
        EXPECT_FALSE(fileExists(path + ".bad"));
        ASSERT_TRUE(s->Mark("n"));
        EXPECT_EQ(readFile(path + ".bad").value_or(""), c.content);
        EXPECT_EQ(readFile(path).value_or(""), R"(["n"])");
        // Only the first write keeps it.
        ASSERT_TRUE(s->Mark("m"));
        EXPECT_EQ(readFile(path + ".bad").value_or(""), c.content);
        closeLog();
        const std::string log = readFile(d.file("run.log")).value_or("");
        EXPECT_TRUE(contains(log, std::string("executed-commands.json okunamadı (") + c.why + ")")) << log;
        EXPECT_TRUE(contains(log, "okunamayan executed-commands.json, executed-commands.json.bad olarak saklandı"))
            << log;
    }
    // A missing file is no damage: nothing to keep, nothing logged.
    peers::TempDir d;
    ASSERT_TRUE(openLog(d.path()));
    auto s = newExecutedStore(d.file("executed-commands.json"));
    ASSERT_TRUE(s->Mark("n"));
    closeLog();
    EXPECT_FALSE(fileExists(d.file("executed-commands.json.bad")));
    EXPECT_FALSE(contains(readFile(d.file("run.log")).value_or(""), "executed-commands.json"));
}

TEST_F(ExecutedStore, UnreadableFileGivesAnEmptyStoreThatIsOverwritten) {
    ASSERT_TRUE(makeDirs(dir.file("sub")));
    ASSERT_TRUE(writeFileAtomic(path(), "not json"));
    // A leftover temporary file from an interrupted write must not block or survive the next save.
    ASSERT_TRUE(writeFileAtomic(path() + ".tmp", "left over from a crash"));
    auto s = newExecutedStore(path());
    EXPECT_EQ(s->size(), 0u);
    s->Mark("n");
    EXPECT_EQ(*readFile(path()), R"(["n"])");
    EXPECT_FALSE(fileExists(path() + ".tmp"));
}

// With 500 ids held, marking id500 evicts id0, the oldest, and the reloaded file reflects the same
// trim.
TEST_F(ExecutedStore, KeepsTheNewest500) {
    auto s = newExecutedStore(path());
    for (int i = 0; i < 500; ++i) s->Mark("id" + std::to_string(i));
    EXPECT_TRUE(s->Seen("id0"));
    s->Mark("id500");
    EXPECT_EQ(s->size(), 500u);
    EXPECT_FALSE(s->Seen("id0"));
    EXPECT_TRUE(s->Seen("id1") && s->Seen("id500"));
    auto again = newExecutedStore(path());
    EXPECT_EQ(again->size(), 500u);
    EXPECT_FALSE(again->Seen("id0"));

    // A file longer than the limit (written by hand) loads as its newest 500.
    Json arr = Json::array();
    for (int i = 0; i < 510; ++i) arr.push_back("k" + std::to_string(i));
    ASSERT_TRUE(writeFileAtomic(path(), dumpJson(arr)));
    auto big = newExecutedStore(path());
    // Of k0 to k509, the first ten are dropped on load: 510 minus 500 leaves k10 to k509, so k9 is
    // gone and k10 stays.
    EXPECT_EQ(big->size(), 500u);
    EXPECT_FALSE(big->Seen("k9"));
    EXPECT_TRUE(big->Seen("k10"));
}

// Eight threads race to fetch the store for one folder; all must get the same instance, created
// once, stored under executed-commands.json in that folder.
TEST_F(ExecutedStore, ProcessWideStorePerFolderIsCreatedOnce) {
    std::atomic<executedStore*> seen[8];
    std::vector<std::thread> ts;
    for (auto& s : seen) ts.emplace_back([&] { s = &executedCommands(dir.path()); });
    for (auto& t : ts) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
    EXPECT_EQ(seen[0].load()->path(), dir.file("executed-commands.json"));
}

namespace {

// Threads for the lanes that the test joins: a worker may still be on its way out once the lanes
// are idle.
struct JoinedThreads {
    // Guards both the thread list and the refuse counter, since the starter may be called from
    // several threads at once.
    std::mutex mu;
    std::vector<std::thread> threads;
    int refuse = 0;  // the next this many starts get no thread
    // The returned starter reports false when it refuses, and the lanes must then cope without a
    // new thread.
    CommandLanes::ThreadStarter starter() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> l(mu);
            if (refuse > 0) {
                --refuse;
                return false;
            }
            threads.emplace_back(std::move(fn));
            return true;
        };
    }
    // Joins every started thread. Declared before the lanes in each test, this object is destroyed
    // after them, so no worker outlives the test.
    ~JoinedThreads() {
        std::lock_guard<std::mutex> l(mu);
        for (auto& t : threads) t.join();
    }
};

}  // namespace

// Each lane's commands run one at a time in the order they were handed over, while the lanes run
// side by side: a lane whose command waits holds no other lane.
TEST(CommandLanes, EachLaneKeepsItsOrderAndHoldsNoOther) {
    JoinedThreads threads;
    CommandLanes lanes(threads.starter(), 4);
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::map<std::string, std::vector<int>> ran;
    std::map<std::string, int> inside;
    int overlaps = 0;
    const std::vector<std::string> names{"p:a", "p:b", "m:c", "label", "open", "p:d"};
    // The first lane's first command waits until the others are done.
    lanes.post("p:a", "held", [&] {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, 90s, [&] { return go; });
        ran["p:a"].push_back(-1);
    });
    // Commands are posted round-robin across the six lanes, forty per lane, each tagged with its
    // sequence number.
    for (int i = 0; i < 40; ++i) {
        for (const auto& lane : names) {
            lanes.post(lane, lane + std::to_string(i), [&, lane, i] {
                {
                    std::lock_guard<std::mutex> l(mu);
                    // Counts any moment when two commands of the same lane run at once, which
                    // would break the one-at-a-time rule.
                    if (inside[lane]++ > 0) ++overlaps;
                }
                std::this_thread::yield();
                std::lock_guard<std::mutex> l(mu);
                --inside[lane];
                ran[lane].push_back(i);
                cv.notify_all();
            });
        }
    }
    // holds finds both the running command and one still queued behind it, by command id.
    EXPECT_TRUE(lanes.holds("held"));
    EXPECT_TRUE(lanes.holds("p:a0"));
    {
        // Every other lane ends its forty while the first one waits.
        std::unique_lock<std::mutex> l(mu);
        // Every other lane must finish all forty while p:a is still blocked, proving that a
        // stalled lane does not hold up the rest.
        EXPECT_TRUE(cv.wait_for(l, 90s, [&] {
            for (const auto& lane : names)
                if (lane != "p:a" && ran[lane].size() < 40) return false;
            return true;
        }));
        EXPECT_TRUE(ran["p:a"].empty());
        go = true;
        cv.notify_all();
    }
    // Once go is released, all lanes drain; the held command is then no longer held.
    ASSERT_TRUE(lanes.waitIdle(90s));
    EXPECT_FALSE(lanes.holds("held"));
    EXPECT_EQ(overlaps, 0);
    std::vector<int> order(40);
    for (int i = 0; i < 40; ++i) order[i] = i;
    for (const auto& lane : names) {
        std::vector<int> want = order;
        // p:a must show the held command, marked -1, first and then 0 to 39 in posting order; the
        // other lanes show 0 to 39 alone.
        if (lane == "p:a") want.insert(want.begin(), -1);
        EXPECT_EQ(ran[lane], want) << lane;
    }
}

// Without a thread to be had the command still runs, on the thread that handed it over.
TEST(CommandLanes, WithoutAThreadTheCallerRunsTheLane) {
    JoinedThreads threads;
    // The first thread start is refused, so post has no worker for the lane.
    threads.refuse = 1;
    CommandLanes lanes(threads.starter(), 4);
    std::thread::id ranOn;
    lanes.post("p:a", "x", [&] { ranOn = std::this_thread::get_id(); });
    // The command ran synchronously on the posting thread, so when post returns nothing is pending
    // and waitIdle succeeds without waiting.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(lanes.waitIdle(0ms));
}
