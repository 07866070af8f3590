#include "tests/peers/fake_grbl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelvora::peers {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// planner.h: "#define BLOCK_BUFFER_SIZE 16", and plan_check_full_buffer() calls the buffer full
// when "block_buffer_tail == next_buffer_head", so one slot always stays free.
constexpr size_t kPlannerMoves = 15;
// protocol.c fills `line[LINE_BUFFER_SIZE]` (80, one for the terminating zero); a longer line
// sets LINE_FLAG_OVERFLOW and is answered with STATUS_OVERFLOW.
constexpr size_t kLineMax = 79;

bool isRealtime(char ch) { return ch == '?' || ch == '!' || ch == '~' || ch == '\x18'; }

// The line as protocol_main_loop() hands it to the parser: "Throw away whitepace and control
// characters", "Block delete NOT SUPPORTED. Ignore character", "(" "Enable comments flag and
// ignore all characters until ')' or EOL", ";" "comment to EOL", and "Upcase lowercase". The
// "%" case is commented out ("TODO: Install '%' feature"), so "%" stays in the line.
std::string firmwareLine(const std::string& raw, bool& overflow) {
    std::string out;
    bool paren = false, semicolon = false;
    overflow = false;
    for (char ch : raw) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (paren || semicolon || overflow) {
            if (c == ')') paren = false;
            continue;
        }
        if (c <= ' ' || c == '/') continue;
        if (c == '(') {
            paren = true;
        } else if (c == ';') {
            semicolon = true;
        } else if (out.size() >= kLineMax) {
            overflow = true;
        } else if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else {
            out += ch;
        }
    }
    return out;
}

// The words of a filtered line: a letter and its number ("G4", "P0.01").
std::vector<std::pair<char, double>> words(const std::string& line) {
    std::vector<std::pair<char, double>> out;
    size_t i = 0;
    while (i < line.size()) {
        const char letter = line[i++];
        size_t end = i;
        while (end < line.size() &&
               ((line[end] >= '0' && line[end] <= '9') || line[end] == '.' || line[end] == '-' || line[end] == '+'))
            ++end;
        double v = 0;
        const char* first = line.data() + i + (i < end && line[i] == '+' ? 1 : 0);
        std::from_chars(first, line.data() + end, v);
        out.emplace_back(letter, v);
        i = end;
    }
    return out;
}

}  // namespace

FakeGrbl::FakeGrbl(Script script) : script_(std::move(script)), ticked_(Clock::now()) {
    peer_ = std::make_unique<TcpPeer>([this](PeerConn& c) { serve(c); });
}

FakeGrbl::~FakeGrbl() { peer_->stop(); }

int FakeGrbl::refused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
}

bool FakeGrbl::waitNoClients(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return clients_.empty(); });
}

std::vector<std::string> FakeGrbl::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::string FakeGrbl::realtime() const {
    std::lock_guard<std::mutex> lock(mu_);
    return realtime_;
}

int FakeGrbl::queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(realtime_.begin(), realtime_.end(), '?'));
}

int FakeGrbl::realtimeInsideLine() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
}

int FakeGrbl::linesAfterReset() const {
    std::lock_guard<std::mutex> lock(mu_);
    return afterReset_;
}

int FakeGrbl::maxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
}

int FakeGrbl::emptyLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return empty_;
}

int FakeGrbl::movesDone() {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(Clock::now());
    return movesDone_;
}

bool FakeGrbl::moving() {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(Clock::now());
    return !planner_.empty();
}

bool FakeGrbl::waitLines(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return lines_.size() >= n; });
}

bool FakeGrbl::waitAnswered(int n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return answered_ >= n; });
}

bool FakeGrbl::waitRealtime(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return realtime_.size() >= n; });
}

bool FakeGrbl::waitCommands(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
        return realtime_.size() - static_cast<size_t>(std::count(realtime_.begin(), realtime_.end(), '?')) >= n;
    });
}

void FakeGrbl::press(char realtime) {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(Clock::now());
    // system.c, ISR(CONTROL_INT_vect): the reset, cycle start and feed hold pins set the same
    // flags; "This works exactly like the character-based realtime commands".
    realtimeLocked(realtime);
}

void FakeGrbl::reboot() {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(Clock::now());
    rebootLocked();
}

void FakeGrbl::powerOff() {
    std::lock_guard<std::mutex> lock(mu_);
    advanceLocked(Clock::now());
    powered_ = false;
}

void FakeGrbl::serve(PeerConn& c) {
    const auto me = std::make_shared<Client>();
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (script_.oneClient && !clients_.empty()) {
            // ser2net (port.c, port_new_con()) at its limit of connections ("max-connections", 1
            // unless configured, and "kickolduser" off): it accepts, then err = "Port already in
            // use\r\n"; gensio_write(net, NULL, err, ...); gensio_free(net): the client is closed.
            ++refused_;
            c.write("Port already in use\r\n");
            return;
        }
        id = nextClient_++;
        const bool first = clients_.empty();
        clients_[id] = me;
        // Opening the serial port raises DTR, which resets an Arduino-based board; later clients
        // share the open port.
        if (script_.bannerOnConnect && first) {
            advanceLocked(Clock::now());
            rebootLocked();
        }
    }
    while (true) {
        std::string out;
        bool drop = false, busy = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            advanceLocked(Clock::now());
            out.swap(me->out);
            drop = dropClients_;
            busy = busyLocked();
        }
        if (!out.empty()) c.write(out);
        if (drop || c.closed()) break;
        std::string in = c.readSome(busy ? 2ms : 20ms);
        if (in.empty()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        advanceLocked(Clock::now());
        feedLocked(in);
    }
    std::lock_guard<std::mutex> lock(mu_);
    clients_.erase(id);
    cv_.notify_all();
}

bool FakeGrbl::busyLocked() const { return exec_ || !rxLines_.empty() || !planner_.empty(); }

void FakeGrbl::printLocked(const std::string& text) {
    if (!powered_) return;
    for (auto& [id, client] : clients_) client->out += text;
}

void FakeGrbl::feedLocked(const std::string& in) {
    const auto now = Clock::now();
    for (char ch : in) {
        // serial.c, ISR(SERIAL_RX): "Pick off realtime command characters directly from the serial
        // stream. These characters are not passed into the main buffer".
        if (isRealtime(ch)) {
            realtime_ += ch;
            if (!partial_.empty()) ++inside_;
            if (ch == '\x18') clientReset_ = true;
            realtimeLocked(ch);
            continue;
        }
        if (ch != '\n' && ch != '\r') {
            partial_ += ch;
            continue;
        }
        if (partial_.empty()) {
            ++empty_;
        } else {
            int waiting = 1 + (exec_ && exec_->counted ? 1 : 0);
            for (const auto& l : rxLines_) waiting += l.first.empty() ? 0 : 1;
            lines_.push_back(partial_);
            // A line after the reset is one the controller runs afresh, in its reset modes.
            if (clientReset_) ++afterReset_;
            maxInFlight_ = std::max(maxInFlight_, waiting);
        }
        if (powered_) rxLines_.emplace_back(partial_, now);
        partial_.clear();
    }
    advanceLocked(now);
    cv_.notify_all();
}

void FakeGrbl::realtimeLocked(char ch) {
    if (!powered_) return;
    switch (ch) {
        case '?': {
            // protocol_exec_rt_system(): after a hard or soft limit alarm, "do { ... } while
            // (bit_isfalse(sys_rt_exec_state,EXEC_RESET))" waits for a reset alone, so the status
            // report flag is never served (interface.md: a report is not sent "When Grbl throws a
            // critical alarm from a limit violation. A soft-reset is required to resume operation.").
            if (critical_) return;
            // report_realtime_status(): "Idle", "Run", "Hold:" with "if (sys.suspend &
            // SUSPEND_HOLD_COMPLETE) { serial_write('0'); } // Ready to resume" "else {
            // serial_write('1'); } // Actively holding", "Alarm", "Check".
            const char* name = state_ == State::Cycle   ? "Run"
                               : state_ == State::Hold  ? (holdComplete_ ? "Hold:0" : "Hold:1")
                               : state_ == State::Alarm ? "Alarm"
                               : state_ == State::Check ? "Check"
                                                        : "Idle";
            // report.c, with reportFields: the work offset on the first report after a reset and
            // then every 10th (30th while busy), the overrides on the report after it and then every
            // 10th (20th), as grbl-sim shows them (recorded/grbl-1.1h-sim).
            std::string fields;
            if (script_.reportFields) {
                const bool busy = state_ == State::Cycle || state_ == State::Hold;
                if (wcoCounter_ > 0) {
                    --wcoCounter_;
                } else {
                    wcoCounter_ = (busy ? 30 : 10) - 1;
                    if (ovrCounter_ == 0) ovrCounter_ = 1;
                    fields += "|WCO:0.000,0.000,0.000";
                }
                if (ovrCounter_ > 0) {
                    --ovrCounter_;
                } else {
                    ovrCounter_ = (busy ? 20 : 10) - 1;
                    fields += "|Ov:100,100,100";
                }
            }
            printLocked(std::string("<") + name + "|MPos:0.000,0.000,0.000|FS:0,0" + fields + ">\r\n");
            return;
        }
        case '!':
            // "State check for allowable states for hold methods": not in ALARM or check mode.
            // From IDLE "Simply indicate suspend state and hold is complete"; in a cycle
            // "STEP_CONTROL_EXECUTE_HOLD" decelerates, and only the stepper's EXEC_CYCLE_STOP at its
            // end sets SUSPEND_HOLD_COMPLETE.
            if (state_ == State::Idle) {
                state_ = State::Hold;
                holdComplete_ = true;
            } else if (state_ == State::Cycle) {
                state_ = State::Hold;
                holdComplete_ = script_.holdDecel.count() == 0 || planner_.empty();
                holdDoneAt_ = Clock::now() + script_.holdDecel;
            }
            return;
        case '~':
            // "Cycle start only when IDLE or when a hold is complete and ready to resume"; else the
            // flag is cleared ("system_clear_exec_state_flag(EXEC_CYCLE_START)") and nothing happens.
            if (state_ == State::Hold && holdComplete_) state_ = planner_.empty() ? State::Idle : State::Cycle;
            return;
        case '\x18':
            resetLocked();
            return;
        default:
            return;
    }
}

void FakeGrbl::resetLocked() {
    if (critical_) {
        // The critical loop ends at this reset; the controller stays in ALARM.
        critical_ = false;
    } else if (state_ == State::Cycle || (state_ == State::Hold && !holdComplete_)) {
        // mc_reset(): in a motion state or "sys.step_control & (STEP_CONTROL_EXECUTE_HOLD | ...)"
        // (a hold that still decelerates: interface.md "Hold:1 ... Reset will throw an alarm")
        // "system_set_exec_alarm(EXEC_ALARM_ABORT_CYCLE)" (ALARM:3, "Reset while in motion"). A
        // completed hold is no motion state: no alarm.
        printLocked("ALARM:3\r\n");
        state_ = State::Alarm;
    }
    // The line the main loop was running (waiting in mc_line() for planner space, in a dwell, in the
    // critical loop) sees sys.abort, returns, and gc_execute_line() ends with "return(STATUS_OK)":
    // report_status_message() prints "ok" for it before main() re-initialises.
    if (exec_) {
        if (exec_->kind == Kind::Reply) printLocked(exec_->reply + "\r\n");
        if (exec_->kind == Kind::Motion || exec_->kind == Kind::Dwell || exec_->kind == Kind::Alarm)
            printLocked("ok\r\n");
    }
    // main(): "serial_reset_read_buffer(); // Clear serial read buffer", "plan_reset(); // Clear
    // block buffer", the state kept only when it is ALARM, then report_init_message() ("Print
    // welcome message. Indicates an initialization has occured at power-up or with a reset.") and,
    // in ALARM, report_feedback_message(MESSAGE_ALARM_LOCK).
    exec_.reset();
    rxLines_.clear();
    partial_.clear();
    planner_.clear();
    wcoCounter_ = ovrCounter_ = 0;  // main(): memset(&sys, 0, ...) at every reset
    if (state_ != State::Alarm) state_ = State::Idle;
    printLocked(banner());
    if (state_ == State::Alarm) printLocked("[MSG:'$H'|'$X' to unlock]\r\n");
}

void FakeGrbl::rebootLocked() {
    // A power-up: nothing is answered, the planner and the input are gone. main() starts in
    // STATE_IDLE (FORCE_INITIALIZATION_ALARM and HOMING_INIT_LOCK are off as GRBL ships).
    powered_ = true;
    critical_ = false;
    exec_.reset();
    rxLines_.clear();
    partial_.clear();
    planner_.clear();
    wcoCounter_ = ovrCounter_ = 0;
    state_ = State::Idle;
    printLocked(banner());
}

void FakeGrbl::startLineLocked(const std::string& raw, Clock::time_point arrived) {
    Exec e;
    e.due = arrived + script_.replyDelay;
    e.reply = "ok";
    if (raw.empty()) {
        exec_ = e;
        return;
    }
    e.counted = true;
    ++lineNo_;
    bool overflow = false;
    const std::string line = firmwareLine(raw, overflow);
    auto scripted = script_.replies.find(lineNo_);
    if (scripted != script_.replies.end()) {
        // What the test has the controller answer.
        if (scripted->second.empty()) {
            e.kind = Kind::Never;
        } else if (scripted->second.rfind("ALARM:", 0) == 0) {
            e.kind = Kind::Alarm;
            e.reply = scripted->second;
        } else {
            e.reply = scripted->second;
        }
    } else if (overflow) {
        e.reply = "error:11";  // STATUS_OVERFLOW
    } else if (line.empty()) {
        // "Empty or comment line. For syncing purposes." STATUS_OK.
    } else if (line == "$C") {
        // system_execute_line(), "Set check g-code mode [IDLE/CHECK]": "Perform reset when toggling
        // off"; on only from IDLE ("if (sys.state) { return(STATUS_IDLE_ERROR); }").
        if (state_ == State::Check) {
            printLocked("[MSG:Disabled]\r\n");
            e.resetAfter = true;
        } else if (state_ == State::Idle) {
            state_ = State::Check;
            printLocked("[MSG:Enabled]\r\n");
        } else {
            e.reply = "error:8";
        }
    } else if (line[0] == '$') {
        if (line == "$X" && state_ == State::Alarm) {
            state_ = State::Idle;
            printLocked("[MSG:Caution: Unlocked]\r\n");
        }
    } else if (state_ == State::Alarm) {
        e.reply = "error:9";  // "Everything else is gcode. Block if in alarm or jog mode." STATUS_SYSTEM_GC_LOCK
    } else if (line[0] < 'A' || line[0] > 'Z') {
        // gc_execute_line(): "if((letter < 'A') || (letter > 'Z')) {
        // FAIL(STATUS_EXPECTED_COMMAND_LETTER); }", so a "%" line is "error:1".
        e.reply = "error:1";
    } else if (state_ == State::Check) {
        // mc_line(): "If in check gcode mode, prevent motion by blocking planner"; mc_dwell() "if
        // (sys.state == STATE_CHECK_MODE) { return; }": the line is answered at once.
    } else {
        bool dwell = false, axis = false;
        double p = 0;
        for (const auto& [letter, value] : words(line)) {
            if (letter == 'G' && value == 4) dwell = true;
            if (letter == 'P') p = value;
            if (letter == 'X' || letter == 'Y' || letter == 'Z') axis = true;
        }
        if (dwell) {
            e.kind = Kind::Dwell;
            e.dwell = std::chrono::milliseconds(static_cast<long long>(p * 1000));
        } else if (axis) {
            e.kind = Kind::Motion;
        }
    }
    exec_ = e;
}

bool FakeGrbl::finishExecLocked(Clock::time_point now) {
    Exec& e = *exec_;
    if (now < e.due) return false;
    auto answer = [&](const std::string& text) {
        std::string s;
        if (script_.reportBeforeOk && e.counted && text == "ok") s = "<Run|MPos:1.000,0.000,0.000|FS:500,0>\r\n";
        printLocked(s + text + "\r\n");
        if (e.counted) ++answered_;
        if (script_.closeAfterLine && e.counted) dropClients_ = true;
        exec_.reset();
        return true;
    };
    switch (e.kind) {
        case Kind::Reply: {
            const bool reset = e.resetAfter;
            answer(e.reply);
            if (reset) resetLocked();  // mc_reset(): the line's "ok" first, then the reset
            return true;
        }
        case Kind::Never:
            return false;
        case Kind::Motion:
            // mc_line(): "If the buffer is full: good! That means we are well ahead of the robot.
            // Remain in this loop until there is room in the buffer." (interface.md: "Grbl may not
            // respond immediately ... waiting to place a commanded motion into the look-ahead
            // planner buffer").
            if (planner_.size() >= kPlannerMoves) return false;
            if (script_.moveTime.count() > 0) {
                planner_.push_back(script_.moveTime);
                if (state_ == State::Idle) state_ = State::Cycle;  // protocol_auto_cycle_start()
            } else {
                ++movesDone_;
            }
            return answer("ok");
        case Kind::Dwell:
            // mc_dwell(): "protocol_buffer_synchronize(); delay_sec(seconds, DELAY_MODE_DWELL);"
            // (interface.md: a "G4 P0.01" dwell "ensures the planner buffer is completely empty").
            if (!planner_.empty()) return false;
            if (!e.dwellEnd) e.dwellEnd = now + e.dwell;
            if (now < *e.dwellEnd) return false;
            return answer("ok");
        case Kind::Alarm: {
            if (critical_) return false;  // in the critical loop until a reset
            printLocked(e.reply + "\r\n");
            state_ = State::Alarm;
            if (e.reply == "ALARM:1" || e.reply == "ALARM:2") {
                // limits_soft_check(): "mc_reset(); system_set_exec_alarm(EXEC_ALARM_SOFT_LIMIT);"
                // (the hard limit ISR likewise), then protocol_exec_rt_system(): "Halt everything
                // upon a critical event flag. Currently hard and soft limits flag this.",
                // report_feedback_message(MESSAGE_CRITICAL_EVENT) and the loop that waits for a reset.
                printLocked("[MSG:Reset to continue]\r\n");
                planner_.clear();
                critical_ = true;
                return false;
            }
            // Other alarms (a failed probe) leave the line to end normally.
            return answer("ok");
        }
    }
    return false;
}

void FakeGrbl::advanceLocked(Clock::time_point now) {
    const auto last = ticked_;
    auto elapsed = now - last;
    ticked_ = std::max(ticked_, now);
    if (!powered_) return;
    // A hold that decelerates still moves until its end; it is complete then, or once the planner is empty.
    const bool decelerating = state_ == State::Hold && !holdComplete_;
    if (decelerating && elapsed.count() > 0)
        elapsed = std::min<Clock::duration>(elapsed, std::max<Clock::duration>(holdDoneAt_ - last, Clock::duration(0)));
    if ((state_ == State::Cycle || decelerating) && elapsed.count() > 0) {
        while (!planner_.empty()) {
            if (elapsed >= planner_.front()) {
                elapsed -= planner_.front();
                planner_.pop_front();
                ++movesDone_;
            } else {
                planner_.front() -= elapsed;
                break;
            }
        }
        if (planner_.empty() && state_ == State::Cycle) state_ = State::Idle;
    }
    if (decelerating && (now >= holdDoneAt_ || planner_.empty())) holdComplete_ = true;
    // The main loop parses one line at a time, and not at all while a completed hold suspends it
    // (protocol_exec_rt_suspend(): "Block until initial hold is complete and the machine has
    // stopped motion", then "while (sys.suspend)" until a reset or a resume).
    while (!critical_ && !(state_ == State::Hold && holdComplete_)) {
        if (exec_) {
            if (!finishExecLocked(now)) break;
            continue;
        }
        if (rxLines_.empty()) break;
        auto [raw, arrived] = std::move(rxLines_.front());
        rxLines_.pop_front();
        startLineLocked(raw, arrived);
    }
    cv_.notify_all();
}

HangingDial::HangingDial() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 0) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    // One connection fills the accept queue of a backlog of 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ >= 0) (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

HangingDial::~HangingDial() { close(); }

void HangingDial::close() {
    if (filler_ >= 0) ::close(filler_);
    if (listenFd_ >= 0) ::close(listenFd_);
    filler_ = listenFd_ = -1;
}

}  // namespace kelvora::peers
