// Bounded waits on the event loop, and readable Qt strings in test failures.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTest>

#include <ostream>

// GoogleTest prints values through PrintTo found next to their type.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '[' << list.join(", ").toStdString() << ']';
}

namespace orv::ui::testing {

// Runs the event loop until `done` holds or `ms` have passed; returns whether it holds.
template <class Predicate>
bool waitFor(Predicate done, int ms = 5000) {
  return QTest::qWaitFor(done, ms);
}

// Runs the event loop for `ms`, for checks that something does not happen.
inline void settle(int ms = 100) { QTest::qWait(ms); }

}  // namespace orv::ui::testing
