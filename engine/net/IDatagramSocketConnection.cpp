/*
 * Holds the settings and default answers that the concrete connections build on. The setters only
 * store values; no socket is touched here, and a derived class reads the fields when it needs
 * them. Operations that need a real path, such as a single read or a descriptor, answer -1 unless
 * overridden.
 */
#include "engine/net/IDatagramSocketConnection.hpp"

#include <cstdio>

IDatagramSocketConnection::IDatagramSocketConnection(const char* name, int32_t sendKind, IPacketReceiver* receiver,
                                                     intptr_t receiverContext)
    : _receiver(receiver), _receiverContext(receiverContext), _name(name != nullptr ? name : "?"), _sendKind(sendKind)
{
    setLogTag("dgs.%s", _name.c_str());
}

void IDatagramSocketConnection::setLogTag(const char* format, const char* value)
{
    // Format from a copy: value may be the tag itself.
    char previous[kLogTagCapacity];
    // Copying out first matters because snprintf must not read from the buffer it writes. With the
    // tag "dgs.a" as value and "udp.%s" as format, the result is "udp.dgs.a"; longer text is cut
    // to fit, with its NUL kept.
    std::snprintf(previous, sizeof(previous), "%s", value);
    std::snprintf(_logTag, sizeof(_logTag), format, previous);
}

void IDatagramSocketConnection::setNicName(const char* name)
{
    // A std::string must not be assigned a null pointer, so null clears the setting, as in the
    // address and text setters.
    _nicName = name != nullptr ? name : "";
}

void IDatagramSocketConnection::setRxAddress(const char* address)
{
    _rxAddress = address != nullptr ? address : "";
}

void IDatagramSocketConnection::setRxPort(int port)
{
    _rxPort = port;
}

void IDatagramSocketConnection::setTxAddress(const char* address)
{
    _txAddress = address != nullptr ? address : "";
}

void IDatagramSocketConnection::setTxPort(int port)
{
    _txPort = port;
}

void IDatagramSocketConnection::setTxPriority(int priority)
{
    _txPriority = priority;
}

void IDatagramSocketConnection::setTtl(int ttl)
{
    _ttl = ttl;
}

void IDatagramSocketConnection::setMulticastRejoinSecs(int seconds)
{
    _multicastRejoinSecs = seconds;
}

void IDatagramSocketConnection::setTxSkipBytes(size_t bytes)
{
    _txSkipBytes = bytes;
}

void IDatagramSocketConnection::setContextValue(uint16_t value)
{
    _contextValue = value;
}

uint16_t IDatagramSocketConnection::getContextValue()
{
    return _contextValue;
}

void IDatagramSocketConnection::setContextText(const char* text)
{
    _contextText = text != nullptr ? text : "";
}

std::string IDatagramSocketConnection::getContextText()
{
    return _contextText;
}

int IDatagramSocketConnection::readOnce(IBuffer* /*out*/, int /*timeoutMs*/)
{
    return -1;
}

void IDatagramSocketConnection::setTxEnabled(bool enabled)
{
    _txEnabled = enabled;
}

void IDatagramSocketConnection::setRxEnabled(bool enabled)
{
    _rxEnabled = enabled;
}

std::string IDatagramSocketConnection::describe()
{
    return _rxAddress + ":" + std::to_string(_rxPort) + "/" + _txAddress + ":" + std::to_string(_txPort);
}

int IDatagramSocketConnection::getRxSocket()
{
    return -1;
}

int IDatagramSocketConnection::getTxSocket()
{
    return -1;
}

void IDatagramSocketConnection::addAdditionalTx(const char* address, int port)
{
    // The resolved length stays 0, marking the entry as not yet resolved. Duplicates are kept, so
    // adding an address twice gives two entries.
    AdditionalTx entry;
    entry.address = address != nullptr ? address : "";
    entry.port = port;
    _additionalTx.push_back(std::move(entry));
}

void IDatagramSocketConnection::getAdditionalTx(std::vector<std::pair<std::string, int32_t>>& out)
{
    out.clear();
    for (const AdditionalTx& entry : _additionalTx) {
        out.emplace_back(entry.address, entry.port);
    }
}

bool IDatagramSocketConnection::isTxAddress(const char* text)
{
    // Empty text has to be refused before comparing, as an unset send address is itself empty and
    // would match. Ports play no part in the comparison.
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    if (_txAddress == text) {
        return true;
    }
    for (const AdditionalTx& entry : _additionalTx) {
        if (entry.address == text) {
            return true;
        }
    }
    return false;
}
