#pragma once

#include <QString>

/// Where the store is.
struct StoreUrl {
    QString error;  // not empty: the text names no store; says what is wrong and what would be right
    QString shown;  // for messages: nothing that may hold a password
    QString driver; // of Qt SQL
    QString path;   // SQLite: the file
    QString host;   // MariaDB from here on
    int port = 0;
    QString user;
    QString password;
    QString socket; // empty: over TCP

    /// Reads "sqlite:/path/to/box.sqlite" or "mysql://user:password@host:port/box", the latter with "?socket=/path" for
    /// a local socket. Empty text means box.sqlite in $STATE_DIRECTORY, or else in /var/lib/nat-relayd.
    static StoreUrl parse(const QString &text);
};
