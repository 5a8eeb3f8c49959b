#pragma once

#include "host/export.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace host {

class Winsock;

// One TCP socket of a Winsock control array. Every call returns at once;
// completion is reported by the array's events, carrying this element's index.
class HOST_EXPORT SocketElement : public QObject
{
    Q_OBJECT
public:
    enum StateValue : qint16 {
        StateClosed = 0,
        StateOpen = 1,
        StateListening = 2,
        StateConnectionPending = 3,
        StateResolvingHost = 4,
        StateHostResolved = 5,
        StateConnecting = 6,
        StateConnected = 7,
        StatePeerClosing = 8,
        StateError = 9,
    };

    int Index() const { return m_index; }

    QString RemoteHost() const { return m_remoteHost; }
    void SetRemoteHost(const QString &host) { m_remoteHost = host; }
    qint32 RemotePort() const { return m_remotePort; }
    void SetRemotePort(qint32 port) { m_remotePort = port; }
    // Address of the peer of a connected element.
    QString RemoteHostIP() const;

    // Starts an outgoing connection to RemoteHost:RemotePort; success is
    // reported only by the Connect event. Failures go to the Error event.
    void Connect();
    // Listens on bindAddress (an IPv4 address text; never all interfaces
    // unless the caller passes "0.0.0.0") on a port the system picks.
    void Listen(const QString &bindAddress);
    // Local IPv4 address of the connection (or of the listener) as dotted text.
    QString LocalIP() const;
    // Local port; after Listen, the port it listens on. 0 when closed.
    qint32 LocalPort() const;
    // Takes over the pending connection of a ConnectionRequest event on this
    // element (also after Close of the listener). Unknown ids raise RuntimeError.
    void Accept(qint32 requestId);
    // Queues bytes for sending; SendComplete follows once all queued bytes
    // have been handed to the system. Raises RuntimeError(ErrInvalidOperation)
    // when the element is not connected.
    void SendData(const QByteArray &bytes);
    void SendData(const QString &text); // one byte per character (Latin-1)
    // Moves every byte received so far out of the socket.
    QByteArray GetData();
    qint64 BytesReceived() const; // bytes buffered now
    // Closes the connection or the listener. Pending requests stay acceptable.
    void Close();
    // 0 closed, 1 open, 2 listening, 6 connecting, 7 connected, 8 closed by the peer.
    qint16 State() const;

    QString Tag() const { return m_tag; }
    void SetTag(const QString &tag) { m_tag = tag; }

private:
    friend class Winsock;
    SocketElement(Winsock *array, int index);
    ~SocketElement() override;
    void adopt(QTcpSocket *socket);
    void dropSocket();

    Winsock *m_array;
    int m_index;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    QString m_tag;
    QTcpSocket *m_socket = nullptr;
    QTcpServer *m_server = nullptr;
    bool m_peerClosed = false;
    bool m_sendPending = false;
};

// The control array. Element 0 exists from creation and is never unloaded.
class HOST_EXPORT Winsock : public QObject
{
    Q_OBJECT
public:
    explicit Winsock(QObject *parent = nullptr);
    ~Winsock() override;

    // Loading an index that exists, or unloading one that does not (or 0),
    // raises RuntimeError.
    void Load(int index);
    void Unload(int index);
    bool IsLoaded(int index) const;
    int UBound() const;
    // The element at index; RuntimeError when it is not loaded.
    SocketElement &operator[](int index);
    const SocketElement &operator[](int index) const;

    // The address of the peer behind a pending request id, empty when unknown.
    // Lets the owner refuse a stranger before it accepts.
    QString PendingPeerAddress(qint32 requestId) const;
    // Drops a pending request without taking it (the peer sees a close).
    void RefusePending(qint32 requestId);

signals:
    void Connect(int index);
    void DataArrival(int index, qint32 bytesTotal);
    void SendComplete(int index);
    void ConnectionRequest(int index, qint32 requestId);
    // The peer closed a connected element (its State now reads 8). Bytes that
    // came before the close are reported by DataArrival first.
    void Close(int index);
    void Error(int index, qint16 number, QString &description, qint32 scode, const QString &source,
               const QString &helpFile, qint32 helpContext, bool &cancelDisplay);

private:
    friend class SocketElement;
    qint32 addPending(QTcpSocket *socket);
    QTcpSocket *takePending(qint32 requestId);

    std::map<int, SocketElement *> m_elements;
    std::map<qint32, QTcpSocket *> m_pending;
    qint32 m_nextRequestId = 1;
};

} // namespace host
