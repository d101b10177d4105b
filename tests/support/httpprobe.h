#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// A GET as the client sends it (HTTP/1.0, a new connection), that keeps what the server sent
// as it came: every header, and the body undecoded, so a test sees the bytes on the wire.
struct Probe
{
    bool complete = false;
    long status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case; a repeated one's values joined
                                          // by ", ", as HTTP reads them
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// Who sends a probe: from which loopback address (each address is a client of its own to the
// board's limits), signed in as whom, trusting which certificate authority for https.
struct Sender
{
    QByteArray address;     // 127.0.0.N; empty: the system's choice (127.0.0.1)
    QByteArray credentials; // "name:password" for HTTP Basic; empty: none
    QByteArray caFile;      // PEM; empty: the system's store
    QByteArray method;      // empty: GET
};

Probe probe(const QByteArray &url, const QList<QByteArray> &requestHeaders = {},
            const Sender &from = {});

// The body of a gzip stream; empty when it is not one.
QByteArray gunzip(const QByteArray &gz);
