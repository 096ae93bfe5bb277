// QCOMPARE of a StatusOr with the value expected: equal only when it holds that value, and a failure shows its
// text in the test's log instead of the value it lacks.
#pragma once

#include "status.h"

#include <QtTest>

// QVERIFY of a Status or StatusOr that shows the failure's text.
#define QVERIFY_OK(expression)                                                                                         \
    do {                                                                                                               \
        const auto &status_ = (expression);                                                                            \
        QVERIFY2(status_, qPrintable(status_.text()));                                                                 \
    } while (false)

namespace QTest {

template <typename T, typename Expected>
inline bool qCompare(const StatusOr<T> &result, const Expected &expected, const char *actual, const char *expectedText,
                     const char *file, int line)
{
    const bool same = result.isOk() && result.value() == expected;
    char *shown = result.isOk() ? toString(result.value()) : toString(QStringLiteral("failed: ") + result.text());
    return compare_helper(same, "Compared values are not the same", shown, toString(expected), actual, expectedText,
                          file, line);
}

} // namespace QTest
