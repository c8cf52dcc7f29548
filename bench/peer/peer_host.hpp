// The object the peer's page calls through a QWebChannel: every call is answered with `null`.
#pragma once

#include <QObject>
#include <QString>

class PeerHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString invoke(const QString& /*command*/, const QString& /*args*/) { return QStringLiteral("null"); }
};
