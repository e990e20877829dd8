/*
 * Formats seconds since the epoch as a date, a time of day or both, in the short formats of the
 * default locale and in local time. Each call builds a new QLocale, so it reads the current
 * default locale.
 */
#include "widgets/LocalDates.h"

#include <QDateTime>
#include <QLocale>

namespace tavi {

namespace {

QDateTime local(int64_t seconds) {
    // fromSecsSinceEpoch without a time spec gives local time.
    return QDateTime::fromSecsSinceEpoch(seconds);
}

}  // namespace

std::string LocalDates::date(int64_t seconds) {
    return QLocale().toString(local(seconds).date(), QLocale::ShortFormat).toStdString();
}

std::string LocalDates::time(int64_t seconds) {
    return QLocale().toString(local(seconds).time(), QLocale::ShortFormat).toStdString();
}

std::string LocalDates::dateAndTime(int64_t seconds) {
    return QLocale().toString(local(seconds), QLocale::ShortFormat).toStdString();
}

QString LocalDates::timeFormat() {
    return QLocale().timeFormat(QLocale::ShortFormat);
}

}  // namespace tavi
