#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

namespace kelvora::uitest {

// The address of the private session bus that this test process started (empty without one).
const std::string& privateBusAddress();

// Runs fn on the next modal dialog or message box that opens (polled from the event loop), so
// that a test can answer a box that a call under test runs modally.
void whenModal(std::function<void(QWidget*)> fn, int timeoutMs = 5000);
// The same for the next message box (a dialog that is already open does not count).
void whenBox(std::function<void(QWidget*)> fn, int timeoutMs = 10000);

// Lets the event loop run until cond holds or the time is up; returns cond().
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

}  // namespace kelvora::uitest
