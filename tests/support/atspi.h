#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>

#include <optional>
#include <utility>

// What a screen reader reads of the programs on a session bus: the accessibility bus that
// bus names (org.a11y.Bus), the applications its registry lists, their objects and text.
class AtSpi
{
public:
    using Object = std::pair<QString, QString>; // bus name, object path

    explicit AtSpi(const QString &sessionAddress)
    {
        QDBusConnection session =
            QDBusConnection::connectToBus(sessionAddress, QStringLiteral("atspi-session"));
        const QDBusMessage reply = session.call(
            QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                           "GetAddress"),
            QDBus::Block, 10000);
        const QString address = reply.arguments().value(0).toString();
        if (!address.isEmpty())
            bus_.emplace(QDBusConnection::connectToBus(address, QStringLiteral("atspi")));
    }
    ~AtSpi()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("atspi"));
        QDBusConnection::disconnectFromBus(QStringLiteral("atspi-session"));
    }

    bool ready() const { return bus_ && bus_->isConnected(); }
    QDBusConnection &bus() { return *bus_; }

    // Asks the registry to have applications send `event` ("object:text-changed"), as a screen
    // reader does when it starts.
    void listen(const QString &event)
    {
        call({QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry")},
             "org.a11y.atspi.Registry", "RegisterEvent", {event});
    }

    QList<Object> children(const Object &o) const
    {
        QList<Object> out;
        const QDBusMessage r = call(o, "org.a11y.atspi.Accessible", "GetChildren", {});
        if (r.arguments().isEmpty())
            return out;
        const auto arg = r.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QString service;
            QDBusObjectPath path;
            arg.beginStructure();
            arg >> service >> path;
            arg.endStructure();
            out.append({service, path.path()});
        }
        arg.endArray();
        return out;
    }

    QString name(const Object &o) const
    {
        const QDBusMessage r = call(o, "org.freedesktop.DBus.Properties", "Get",
                                    {QStringLiteral("org.a11y.atspi.Accessible"),
                                     QStringLiteral("Name")});
        return r.arguments().value(0).value<QDBusVariant>().variant().toString();
    }

    // The object called `name` in the application called `application`, depth first; empty
    // when there is none.
    std::optional<Object> find(const QString &application, const QString &name) const
    {
        const Object registry{QStringLiteral("org.a11y.atspi.Registry"),
                              QStringLiteral("/org/a11y/atspi/accessible/root")};
        for (const Object &app : children(registry))
            if (this->name(app) == application)
                if (auto found = below(app, name, 0))
                    return found;
        return std::nullopt;
    }

    QString text(const Object &o, int start, int end) const
    {
        return call(o, "org.a11y.atspi.Text", "GetText", {start, end})
            .arguments()
            .value(0)
            .toString();
    }
    int characterCount(const Object &o) const
    {
        const QDBusMessage r = call(o, "org.freedesktop.DBus.Properties", "Get",
                                    {QStringLiteral("org.a11y.atspi.Text"),
                                     QStringLiteral("CharacterCount")});
        return r.arguments().value(0).value<QDBusVariant>().variant().toInt();
    }
    // The line at `offset`, as AT-SPI's "line start" boundary takes it.
    QString lineAt(const Object &o, int offset) const
    {
        constexpr int LineStart = 5;
        return call(o, "org.a11y.atspi.Text", "GetTextAtOffset", {offset, LineStart})
            .arguments()
            .value(0)
            .toString();
    }

private:
    QDBusMessage call(const Object &o, const char *interface, const char *method,
                      const QVariantList &args) const
    {
        if (!ready())
            return {};
        QDBusMessage m = QDBusMessage::createMethodCall(o.first, o.second,
                                                        QLatin1String(interface),
                                                        QLatin1String(method));
        m.setArguments(args);
        return bus_->call(m, QDBus::Block, 5000);
    }

    std::optional<Object> below(const Object &o, const QString &name, int depth) const
    {
        if (depth > 0 && this->name(o) == name)
            return o;
        if (depth > 6)
            return std::nullopt;
        for (const Object &child : children(o))
            if (auto found = below(child, name, depth + 1))
                return found;
        return std::nullopt;
    }

    std::optional<QDBusConnection> bus_;
};
